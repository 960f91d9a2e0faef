// PKT_JOIN: gives the client a slot and answers with PKT_SETUP twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "console/limits.h"
#include "server/budget.h"
#include "server/relay.h"
#include "server/slots.h"
#include "settings/settings.h"

// Builds the PKT_SETUP for `slot` into `out`; returns its length.
size_t BuildSetupPacket(std::span<uint8_t> out, const ServerSettings& settings, int slot);

struct LoopState;

// `buffer` holds the received packet (`length` bytes, at least kJoinLength:
// the dispatch drops shorter) and is reused for the reply. A slot given to a
// new player starts with a fresh relay, so nothing an earlier holder sent
// before pulling out is taken for the new player's. Only slots below the
// player count are given. Every answer draws on the reply budget: a join
// over it is neither answered nor granted, and is counted in
// loop.answers_held_back. A repeated join's line is rate-limited by `again`.
void HandleJoin(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
                SlotTable& slots, RelayTable& relay, LoopState& loop, ReplyBudget& budget,
                LineLimit& again, uint64_t now_ms);
