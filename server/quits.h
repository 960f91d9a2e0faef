// PKT_MISC and PKT_QUIT: passed on to every client; a quit also frees the
// slot before the game or sets the player's quit tic during it.
#pragma once

#include <cstdint>

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/state.h"

// `d` is at least kMiscMinLength bytes (the dispatch drops shorter). What
// relaying it sends draws on the sending slot's byte credit; over it, it is
// held back.
HandlerOutcome HandleMisc(const Datagram& d, ServerState& state);

// `d` is at least kQuitLength bytes (the dispatch drops shorter). Sets
// loop.exit_requested when the last player has left the game (that quit is
// taken, not relayed).
HandlerOutcome HandleQuit(const Datagram& d, ServerState& state);

// A player leaves before the game, by its own PKT_QUIT or by the idle
// limit: a confirmed one is counted out of players_in, and the slot becomes
// free (its channel stays recorded).
void FreeBeforeGame(PlayerSlot& slot, LoopState& loop);

// The one departure of a player still in (quit tic INT_MAX), however it
// came about: sets its quit tic from `requested`, raised to the highest
// lowest-tic, and counts it out of players_in; when that leaves nobody in a
// running game, asks the process to end with status 0. Returns the tic the
// player leaves at.
int32_t TakePlayerOut(PlayerSlot& slot, int32_t requested, LoopState& loop);
