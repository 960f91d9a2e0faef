// PKT_MISC and PKT_QUIT: passed on to every client; a quit also frees the
// slot before the game or sets the player's quit tic during it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/loop.h"

// `length` is at least kMiscMinLength (the dispatch drops shorter). What
// relaying it sends draws on the sending slot's byte credit; over it, it is
// not relayed.
void HandleMisc(std::span<uint8_t> buffer, size_t length, const SlotTable& slots,
                RelayTable& relay);

// `length` is at least kQuitLength (the dispatch drops shorter). Sets
// loop.exit_requested when the last player has left the game.
void HandleQuit(std::span<uint8_t> buffer, size_t length, SlotTable& slots, LoopState& loop);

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
