// PKT_JOIN: gives the client a slot and answers with PKT_SETUP twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/state.h"

// Builds the PKT_SETUP for `slot` into `out`; returns its length.
size_t BuildSetupPacket(std::span<uint8_t> out, const ServerSettings& settings, int slot);

// Schedules the repeat of slot `slot`'s setup sent on `channel` at `now_ms`.
// Returns false when the table is full (the caller then pauses and sends
// the repeat itself, as one join at a time always can).
bool ScheduleSetupRepeat(SetupRepeats& repeats, int slot, int channel, uint64_t now_ms);

// Sends every repeat due by `now_ms`, building it in `scratch`. A repeat
// whose slot is free again or reached on another channel is dropped: its
// client has gone and the channel may be someone else's by now.
void SendDueSetupRepeats(SetupRepeats& repeats, const ServerSettings& settings,
                         const SlotTable& slots, std::span<uint8_t> scratch, uint64_t now_ms);

// When the earliest repeat falls due; UINT64_MAX when none is pending.
uint64_t NextSetupRepeatDue(const SetupRepeats& repeats);

// `d` is at least kJoinLength bytes (the dispatch drops shorter); its
// buffer is reused for the reply. A slot given to a new player starts with
// a fresh relay, so nothing an earlier holder sent before pulling out is
// taken for the new player's. Only slots below the player count are given,
// and with -H no more to one host than it allows. Every answer draws on the
// reply budget: a join over it is neither answered nor granted (held back).
// A repeated join's line is rate-limited by lines.join_again. The second
// setup is left to the loop (state.setup_repeats).
HandlerOutcome HandleJoin(const Datagram& d, ServerState& state);
