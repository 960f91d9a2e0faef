// PKT_MISC and PKT_QUIT: passed on to every client; a quit also frees the
// slot before the game or sets the player's quit tic during it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/loop.h"

void HandleMisc(std::span<uint8_t> buffer, size_t length, const SlotTable& slots);

// Sets loop.exit_requested when the last player has left the game.
void HandleQuit(std::span<uint8_t> buffer, size_t length, SlotTable& slots, LoopState& loop);
