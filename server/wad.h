// PKT_WAD: tells a client where to download one of the game's wad files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "console/limits.h"
#include "server/budget.h"
#include "server/slots.h"
#include "settings/settings.h"

struct LoopState;

// `length` is at least kWadRequestMinLength (the dispatch drops shorter).
// Answers whoever asked, when the slot byte names a free slot and the reply
// budget has room (a request over it is counted in loop.answers_held_back);
// its line is rate-limited by `lines`.
void HandleWad(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
               const SlotTable& slots, LoopState& loop, ReplyBudget& budget, LineLimit& lines,
               uint64_t now_ms);
