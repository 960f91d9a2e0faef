// The server's side of the game record (-R): opening it at start-up, and
// the events found by comparing the slot table before and after each
// datagram's handler and the phase checks, so handlers need not know a
// record is kept. Without -R every call here returns at its first test.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/slots.h"

struct ServerState;

// What the record's events are read from: each slot's state and quit tic.
struct SlotSnapshot {
    std::array<PlayerState, kMaxSlots> states{};
    std::array<int32_t, kMaxSlots> quit_tics{};
};

// Taken only while a record is kept; an empty one otherwise.
SlotSnapshot TakeSlotSnapshot(const ServerState& state);

// Opens the record when -R names a directory; a warning, and none, when it
// cannot be made.
void OpenGameRecord(ServerState& state, int64_t start_time);

// After a datagram's handler: joins, pull-outs, quits and misc packets
// relayed, from what changed since `before` and what the handler did.
// `type` is the datagram's type byte as it arrived. A relaying handler
// sends the received bytes on as they are, so they are still there.
void RecordDatagram(ServerState& state, const SlotSnapshot& before, const Datagram& d, int type,
                    const HandlerOutcome& outcome);

// After the phase checks: slots dropped by a confirmation window, and the
// start of the game.
void RecordPhaseChecks(ServerState& state, const SlotSnapshot& before, uint64_t now_ms);

// A player or lobby slot timed out; `relayed` the PKT_QUIT sent to the
// others, empty when none was.
void RecordTimeOut(ServerState& state, int slot, bool in_game, int32_t leave_tic,
                   std::span<const uint8_t> relayed, uint64_t now_ms);

// The end of the record, with the "Game over:" line's text (empty when no
// game ran), handed to the writer.
void EndGameRecord(ServerState& state, const char* summary, uint64_t now_ms);
