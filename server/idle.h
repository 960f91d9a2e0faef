// The idle limit (-T): during the game, a player who holds it back and has
// not been heard from for the limit leaves as if it had sent PKT_QUIT for
// its next expected tic, so a client that vanished cannot freeze the game.
// With no limit set none of this runs.
#pragma once

#include <cstdint>

#include "server/loop.h"

// Whether the idle limit is in force: set, and the game is running.
bool IdleLimitActive(const ServerSettings& settings, const LoopState& loop);

// A datagram with a good checksum arrived on the last sender's channel:
// every slot on that channel has been heard from at `now`.
void NoteHeard(SlotTable& slots, uint64_t now);

// The game has just begun: every slot's silence is counted from `now`.
void StartIdleClocks(SlotTable& slots, uint64_t now);

// Takes out every player that is idle at `now`, with its line and the
// PKT_QUIT broadcast; may ask the process to end.
void TimeOutIdlePlayers(ServerState& state, uint64_t now);

// How long the loop may wait at `now` for a datagram before a player could
// become idle: kAwaitMilliseconds, or less when the idle limit is in force.
uint32_t IdleAwaitMilliseconds(const ServerState& state, uint64_t now);
