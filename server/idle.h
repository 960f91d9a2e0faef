// The idle limit (-T). During the game, a player who holds it back and has
// not been heard from for the limit leaves as if it had sent PKT_QUIT for
// its next expected tic, so a client that vanished cannot freeze the game.
// Before the game, a joined slot not heard from for the limit is freed as
// its own PKT_QUIT would free it, so a vanished client (or a forged join)
// cannot hold a slot for ever. With no limit set none of this runs.
#pragma once

#include <cstdint>

#include "server/state.h"

// Whether an idle limit is set.
bool IdleLimitSet(const ServerSettings& settings);

// The first player still in whose next tic every other player waits for
// (no new tic can go out without it), or -1 when there is none.
int SlotHoldingGameBack(const ServerState& state);

// A datagram with a good checksum arrived on `channel` (-1: none): every
// slot on that channel has been heard from at `now`.
void NoteHeard(SlotTable& slots, int channel, uint64_t now);

// The game has just begun: every slot's silence is counted from `now`.
void StartIdleClocks(SlotTable& slots, uint64_t now);

// Takes out every player that is idle at `now`: during the game with its
// line and the PKT_QUIT broadcast (may ask the process to end); before it,
// with "Player N timed out before the game" and the pull-out's relay.
void TimeOutIdlePlayers(ServerState& state, uint64_t now);

// How long the loop may wait at `now` for a datagram before a player could
// become idle: kAwaitMilliseconds, or less when an idle limit is set.
uint32_t IdleAwaitMilliseconds(const ServerState& state, uint64_t now);
