// PKT_JOIN: gives the client a slot and answers with PKT_SETUP twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/relay.h"
#include "server/slots.h"
#include "settings/settings.h"

// Builds the PKT_SETUP for `slot` into `out`; returns its length.
size_t BuildSetupPacket(std::span<uint8_t> out, const ServerSettings& settings, int slot);

// `buffer` holds the received packet (`length` bytes) and is reused for the
// reply. A slot given to a new player starts with a fresh relay, so nothing
// an earlier holder sent before pulling out is taken for the new player's.
void HandleJoin(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
                SlotTable& slots, RelayTable& relay, bool in_game);
