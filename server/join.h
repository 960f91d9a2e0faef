// PKT_JOIN: gives the client a slot and answers with PKT_SETUP twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/slots.h"
#include "settings/settings.h"

// Builds the PKT_SETUP for `slot` into `out`; returns its length.
size_t BuildSetupPacket(std::span<uint8_t> out, const ServerSettings& settings, int slot);

// `buffer` holds the received packet (`length` bytes) and is reused for the
// reply.
void HandleJoin(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
                SlotTable& slots, bool in_game);
