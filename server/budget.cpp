#include "server/budget.h"

#include <algorithm>
#include <cinttypes>

#include "console/console.h"

namespace {

// IPv4 (v4-mapped) addresses count whole; an IPv6 address by its /64, since
// one host is usually given a whole /64.
std::array<uint8_t, 16> KeyOf(const PeerAddress& address) {
    std::array<uint8_t, 16> key = address.ip;
    if (!IsIPv4(address)) std::fill(key.begin() + 8, key.end(), uint8_t{0});
    return key;
}

bool IsLoopback(const PeerAddress& address) {
    if (IsIPv4(address)) return (IPv4Of(address) >> 24) == 127;
    static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    return address.ip == kLoopback6;
}

// The entry for `key`, made fresh (full burst and credit) when it has none:
// in a free or forgotten entry, else in place of the one heard from longest
// ago.
bool IsLive(const BudgetEntry& e, uint64_t now_ms) {
    return e.used && now_ms - e.last_seen_ms < kForgetAfterMs;
}

BudgetEntry& EntryFor(ReplyBudget& budget, const std::array<uint8_t, 16>& key, int64_t full_credit,
                      uint64_t now_ms) {
    BudgetEntry* room = &budget.entries[0];
    bool room_live = IsLive(*room, now_ms);
    for (BudgetEntry& e : budget.entries) {
        bool live = IsLive(e, now_ms);
        if (live && e.key == key) return e;
        if (room_live && (!live || e.last_seen_ms < room->last_seen_ms)) {
            room = &e;
            room_live = live;
        }
    }
    *room = BudgetEntry{key, true, now_ms, 0, full_credit, false};
    return *room;
}

// A token bucket kept as the time it is full again: one more answer moves
// that time on by `every`; over the limit when it would lie more than
// `burst` answers ahead of now.
bool BucketHasRoom(uint64_t full_at, uint64_t every, int burst, uint64_t now_ms, uint64_t& next) {
    next = std::max(full_at, now_ms) + every;
    return next - now_ms <= static_cast<uint64_t>(burst) * every;
}

}  // namespace

size_t JoinAnswerBytes(const ServerSettings& settings) {
    return 2 * SetupPacketLength(settings.wads);
}

size_t LargestAnswer(const ServerSettings& settings) {
    size_t largest = std::max(JoinAnswerBytes(settings), kWadEmptyReplyLength);
    for (const WadEntry& wad : settings.wads)
        if (wad.url) largest = std::max(largest, WadReplyLength(wad));
    return largest;
}

bool TakeAnswer(ReplyBudget& budget, const PeerAddress& from, size_t request_bytes,
                size_t answer_bytes, size_t largest_answer, uint64_t now_ms) {
    if (IsLoopback(from)) return true;
    int64_t full_credit = static_cast<int64_t>(largest_answer) * kAnswerBurst;
    BudgetEntry& e = EntryFor(budget, KeyOf(from), full_credit, now_ms);
    e.last_seen_ms = now_ms;
    e.credit =
        std::min(full_credit, e.credit + kAmplification * static_cast<int64_t>(request_bytes));

    uint64_t next = 0;
    uint64_t global_next = 0;
    bool ok = e.credit >= static_cast<int64_t>(answer_bytes) &&
              BucketHasRoom(e.full_at_ms, kAnswerEveryMs, kAnswerBurst, now_ms, next) &&
              BucketHasRoom(budget.global_full_at_ms, kGlobalAnswerEveryMs, kGlobalAnswerBurst,
                            now_ms, global_next);
    if (ok) {
        e.full_at_ms = next;
        budget.global_full_at_ms = global_next;
        e.credit -= static_cast<int64_t>(answer_bytes);
        return true;
    }
    if (budget.held_answers == 0) {
        budget.report_from_ms = now_ms;
        for (BudgetEntry& other : budget.entries) other.held_this_interval = false;
    }
    ++budget.held_answers;
    if (!e.held_this_interval) {
        e.held_this_interval = true;
        ++budget.held_addresses;
    }
    return false;
}

void ReportHeldBack(ReplyBudget& budget, uint64_t now_ms) {
    if (budget.held_answers == 0 || now_ms < HeldBackReportDue(budget)) return;
    Con_Out(0,
            "... %" PRIu64
            " answers over the reply budget held back, to %d address%s, in the last %d s\n",
            budget.held_answers, budget.held_addresses, budget.held_addresses == 1 ? "" : "es",
            static_cast<int>(kBudgetReportMs / 1000));
    budget.held_answers = 0;
    budget.held_addresses = 0;
}

uint64_t HeldBackReportDue(const ReplyBudget& budget) {
    return budget.held_answers == 0 ? UINT64_MAX : budget.report_from_ms + kBudgetReportMs;
}
