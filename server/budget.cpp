#include "server/budget.h"

#include <algorithm>
#include <cinttypes>

#include "console/console.h"

namespace {

using Key = std::array<uint8_t, 16>;

// One key a host: IPv4 whole, IPv6 by its /64 (HostKey).
Key KeyOf(const PeerAddress& address) { return HostKey(address); }

bool IsLive(const BudgetEntry& e, uint64_t now_ms) {
    return e.used && now_ms - e.last_seen_ms < kForgetAfterMs;
}

// The entry for `key`; `fresh` when it had none and one was made (with one
// answer's credit) in a free or forgotten entry, else in place of the one
// heard from longest ago.
BudgetEntry& EntryFor(ReplyBudget& budget, const Key& key, int64_t first_credit, uint64_t now_ms,
                      bool& fresh) {
    BudgetEntry* room = &budget.entries[0];
    bool room_live = IsLive(*room, now_ms);
    for (BudgetEntry& e : budget.entries) {
        bool live = IsLive(e, now_ms);
        if (live && e.key == key) {
            fresh = false;
            return e;
        }
        if (room_live && (!live || e.last_seen_ms < room->last_seen_ms)) {
            room = &e;
            room_live = live;
        }
    }
    fresh = true;
    *room = BudgetEntry{key, true, now_ms, first_credit, false};
    return *room;
}

// A 64-bit mix of the key and the salt (splitmix64's finaliser per word).
uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t HashOf(const Key& key, uint64_t salt) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) {
        hi = hi << 8 | key[static_cast<size_t>(i)];
        lo = lo << 8 | key[static_cast<size_t>(i + 8)];
    }
    return Mix(Mix(hi ^ salt) ^ lo);
}

// Whether `key` asked within kAskedWithinMs; notes that it asks now.
bool AskedBefore(ReplyBudget& budget, const Key& key, uint64_t now_ms) {
    uint64_t h = HashOf(key, budget.salt);
    auto tag = static_cast<uint32_t>(h >> 32) | 1u;
    auto now = static_cast<uint32_t>(now_ms);
    AskerWay* set = &budget.askers[(h % kAskerSets) * kAskerWays];
    AskerWay* oldest = set;
    for (int w = 0; w < kAskerWays; ++w) {
        AskerWay& way = set[w];
        if (way.tag == tag) {
            bool recent = now - way.at_ms < kAskedWithinMs;
            way.at_ms = now;
            return recent;
        }
        bool older = way.tag == 0 || (oldest->tag != 0 && now - way.at_ms > now - oldest->at_ms);
        if (older) oldest = &way;
    }
    *oldest = AskerWay{tag, now};
    return false;
}

constexpr int64_t kMilli = 1000;

constexpr int kMaxResendPackets = 4096;

// Adds `per_second` bytes a second since the bucket was last filled, up to
// `depth` bytes.
void Fill(ByteBucket& b, int64_t per_second, int64_t depth, uint64_t now_ms) {
    if (now_ms > b.at_ms) {
        auto elapsed = static_cast<int64_t>(std::min<uint64_t>(now_ms - b.at_ms, 3600000));
        b.millibytes = std::min(depth * kMilli, b.millibytes + per_second * elapsed);
    }
    b.at_ms = std::max(b.at_ms, now_ms);
}

bool HasRoom(const ByteBucket& b, size_t bytes, int64_t floor) {
    return b.millibytes - static_cast<int64_t>(bytes) * kMilli >= floor * kMilli;
}

}  // namespace

void SeedReplyBudget(ReplyBudget& budget, uint64_t salt) { budget.salt = salt; }

size_t JoinAnswerBytes(const ServerSettings& settings) {
    return 2 * SetupPacketLength(settings.wads);
}

size_t LargestAnswer(const ServerSettings& settings) {
    size_t largest = std::max(JoinAnswerBytes(settings), kWadEmptyReplyLength);
    for (const WadEntry& wad : settings.wads)
        if (wad.url) largest = std::max(largest, WadReplyLength(wad));
    return largest;
}

int64_t SharedRate(size_t largest_answer) {
    return std::max(kSharedMinRate, 2 * static_cast<int64_t>(largest_answer));
}

int64_t SharedDepth(size_t largest_answer) {
    return std::max(SharedRate(largest_answer),
                    kSharedMinDepthAnswers * static_cast<int64_t>(largest_answer));
}

bool TakeAnswer(ReplyBudget& budget, const PeerAddress& from, bool local, size_t request_bytes,
                size_t answer_bytes, size_t largest_answer, bool holds_slot, uint64_t now_ms) {
    if (local) return true;
    auto largest = static_cast<int64_t>(largest_answer);
    int64_t earned = kAmplification * static_cast<int64_t>(request_bytes);
    Key key = KeyOf(from);
    bool fresh = false;
    BudgetEntry& e = EntryFor(budget, key, largest, now_ms, fresh);
    e.last_seen_ms = now_ms;
    e.credit = std::min(kCreditAnswers * largest, e.credit + earned);
    bool asked_before = AskedBefore(budget, key, now_ms) || !fresh;

    bool ok = e.credit >= static_cast<int64_t>(answer_bytes);
    if (!holds_slot) {
        int64_t depth = SharedDepth(largest_answer);
        if (!budget.shared_started) {
            budget.shared_started = true;
            budget.shared_rate = {depth * kMilli, now_ms};
            budget.shared_earned = {depth * kMilli, now_ms};
        }
        Fill(budget.shared_rate, SharedRate(largest_answer), depth, now_ms);
        // One largest answer every kSharedBaseEveryMs, in bytes a second.
        Fill(budget.shared_earned, largest * 1000 / static_cast<int64_t>(kSharedBaseEveryMs), depth,
             now_ms);
        budget.shared_earned.millibytes =
            std::min(depth * kMilli, budget.shared_earned.millibytes + earned * kMilli);
        int64_t floor = asked_before ? 0 : kFreshReserveAnswers * largest;
        ok = ok && HasRoom(budget.shared_rate, answer_bytes, floor) &&
             HasRoom(budget.shared_earned, answer_bytes, floor);
        if (ok) {
            budget.shared_rate.millibytes -= static_cast<int64_t>(answer_bytes) * kMilli;
            budget.shared_earned.millibytes -= static_cast<int64_t>(answer_bytes) * kMilli;
        }
    }
    if (ok) {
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

void EarnSlotBytes(SlotBytes& slot, size_t received) {
    slot.credit =
        std::min(kSlotByteBurst, slot.credit) + kAmplification * static_cast<int64_t>(received);
}

bool TakeSlotBytes(SlotBytes& slot, size_t bytes) {
    if (slot.credit < static_cast<int64_t>(bytes)) return false;
    slot.credit -= static_cast<int64_t>(bytes);
    return true;
}

size_t ResendBytes(int64_t from, int64_t up_to, int extra_tics, int players) {
    size_t per_tic =
        1 + static_cast<size_t>(std::clamp(players, 0, kMaxSlots)) * kServerTicsEntryLength;
    int64_t repeat = std::clamp(extra_tics, 0, kMaxTicsPerPacket - 1);
    size_t bytes = 0;
    // Each packet moves the send point on by at least one tic; a rewind
    // never reaches further back than the history holds, far below the cap.
    int64_t at = std::max<int64_t>(0, from);
    for (int packets = 0; at < up_to && packets < kMaxResendPackets; ++packets) {
        int64_t start = std::max<int64_t>(0, at - repeat);
        int64_t count = std::min<int64_t>(up_to - start, kMaxTicsPerPacket);
        bytes += SERVER_TICS_GROUPS + static_cast<size_t>(count) * per_tic + kHeaderLength;
        at = start + count;
    }
    return bytes;
}
