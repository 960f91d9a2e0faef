// PKT_JOIN: gives the client a slot and answers with PKT_SETUP twice.
#pragma once

#include <array>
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

// The second PKT_SETUP of a join's answer is not slept for: it is due
// kSetupRepeatMs after the first and the loop sends it then, serving
// others meanwhile. The clock counts whole milliseconds, so one more than
// the pause makes sure a full pause lies between the two.
inline constexpr uint64_t kSetupRepeatMs = 10 + 1;
inline constexpr int kMaxSetupRepeats = 16;

struct SetupRepeat {
    uint64_t due_ms = 0;
    int slot = 0;
    int channel = 0;  // where the first went; the second goes there too
};

struct SetupRepeats {
    std::array<SetupRepeat, kMaxSetupRepeats> pending{};
    int count = 0;  // pending[0 .. count-1], in the order they fall due
};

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

// `buffer` holds the received packet (`length` bytes, at least kJoinLength:
// the dispatch drops shorter) and is reused for the reply. A slot given to a
// new player starts with a fresh relay, so nothing an earlier holder sent
// before pulling out is taken for the new player's. Only slots below the
// player count are given. Every answer draws on the reply budget: a join
// over it is neither answered nor granted, and is counted in
// loop.answers_held_back. A repeated join's line is rate-limited by `again`.
void HandleJoin(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
                SlotTable& slots, RelayTable& relay, LoopState& loop, ReplyBudget& budget,
                LineLimit& again, SetupRepeats& repeats, uint64_t now_ms);
