// The budgets that keep the server from being a reflector: what it sends in
// answer to a join or a wad request, and what a slot's address is sent
// again or relayed beyond the tic stream, are bounded in bytes by what the
// address sent. What is over budget is not sent and costs nothing.
//
// Answers (joins and wad requests). Per source address (IPv4, or an IPv6
// /64 counted as one address; never the port) a byte credit: a fresh
// address starts with one answer's worth (the largest answer this server
// gives: a join's two setups, or its longest wad reply when that is
// longer), earns kAmplification times the bytes of every request it sends,
// and saves up at most two answers' worth. So a sustained stream from one
// address gets back at most kAmplification times what it sent, plus one
// answer.
//
// All sources that hold no slot share two more buckets of bytes, each
// SharedDepth deep and full at start: one fills at SharedRate bytes a
// second (the fixed cap), the other with kAmplification times the bytes of
// their requests and, for a quiet server, one largest answer every
// kSharedBaseEveryMs. An answer to a stranger must fit in both. An address
// that asked before (it is in the table, or among the recent askers) may
// draw them to empty; a fresh one only down to kFreshReserveAnswers
// answers, which stay for those that ask again. So a flood from fresh
// sources uses what is above the reserve, and an honest client that repeats
// its join finds the reserve at its second try.
//
// Recent askers are kept as a fingerprint of the address in a set
// associative cache (kAskerSets sets of kAskerWays, the oldest replaced),
// salted per process so no outsider can aim at a given entry. It remembers
// an asker for a 2 s retry while fewer than about 10,000 fresh sources a
// second arrive.
//
// A datagram of this host's own (taken in on the loopback interface from a
// loopback address: the datagram's sender.local) draws on no budget: it cannot be
// forged from outside nor aimed at anyone else's address. A loopback source
// address from outside (the v4-mapped ::ffff:127.0.0.1 on a dual-stack
// socket) draws on the budget like any other.
//
// The table is fixed in size and nothing is allocated per datagram; an
// address not heard from for kForgetAfterMs is forgotten, and when the
// table is full the address heard from longest ago makes room.
//
// Slots (SlotBytes). The tics a PKT_RESEND has the server send again and
// the misc packets relayed for a slot draw on that slot's byte credit,
// which starts at kSlotByteBurst (a real recovery, or a chat line to every
// player) and earns kAmplification times the bytes of every datagram that
// arrives from the slot's address; it saves up no more than that burst.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/address.h"
#include "net/protocol.h"
#include "settings/settings.h"

inline constexpr int kBudgetAddresses = 256;
inline constexpr int64_t kAmplification = 3;
inline constexpr uint64_t kForgetAfterMs = 60000;
// An address may save up this many answers' worth of credit.
inline constexpr int64_t kCreditAnswers = 2;

// The strangers' fixed cap: at least this many bytes a second, and at
// least two largest answers.
inline constexpr int64_t kSharedMinRate = 32768;
// The strangers' buckets are at least this many largest answers deep.
inline constexpr int64_t kSharedMinDepthAnswers = 4;
inline constexpr uint64_t kSharedBaseEveryMs = 10000;
inline constexpr int64_t kFreshReserveAnswers = 2;

// Recent askers: who asked within kAskedWithinMs.
inline constexpr int kAskerSets = 16384;
inline constexpr int kAskerWays = 4;
inline constexpr uint64_t kAskedWithinMs = 30000;

// Held-back answers are reported once per this interval.
inline constexpr uint64_t kBudgetReportMs = 10000;

// A slot's byte credit starts at, and saves up to, this, on top of what
// the datagram at hand earns: the longest misc relayed to every slot, or a
// rewind through the whole history of four players without extra tics.
// A rewind that would cost more is charged this much, so a client that
// lost that much can still recover once its credit is full.
inline constexpr int64_t kSlotByteBurst = kMaxSlots * static_cast<int64_t>(kMaxPacketLength);

struct BudgetEntry {
    std::array<uint8_t, 16> key{};  // the address, an IPv6 one cut to its /64
    bool used = false;
    uint64_t last_seen_ms = 0;
    int64_t credit = 0;  // bytes it may still be sent
    bool held_this_interval = false;
};

// A bucket of bytes, its level in thousandths of a byte so that slow
// refills are not lost to rounding, filled up to when `at_ms` says.
struct ByteBucket {
    int64_t millibytes = 0;
    uint64_t at_ms = 0;
};

struct AskerWay {
    uint32_t tag = 0;  // 0: empty
    uint32_t at_ms = 0;
};

struct ReplyBudget {
    std::array<BudgetEntry, kBudgetAddresses> entries{};
    // The strangers' shared buckets; filled on first use.
    bool shared_started = false;
    ByteBucket shared_rate;
    ByteBucket shared_earned;
    std::vector<AskerWay> askers = std::vector<AskerWay>(kAskerSets * kAskerWays);
    uint64_t salt = 0;
    // Held back since report_from_ms, for the interval's line.
    uint64_t held_answers = 0;
    int held_addresses = 0;
    uint64_t report_from_ms = 0;
};

// Salts the recent askers' fingerprints (once, at start-up).
void SeedReplyBudget(ReplyBudget& budget, uint64_t salt);

// The most this server sends in answer to one request: the two setup
// datagrams of a join, or its longest wad reply.
size_t LargestAnswer(const ServerSettings& settings);

// The bytes a join is answered with: its two setup datagrams.
size_t JoinAnswerBytes(const ServerSettings& settings);

// The strangers' fixed cap in bytes a second, and how deep their buckets
// are, for a server whose largest answer is `largest_answer`.
int64_t SharedRate(size_t largest_answer);
int64_t SharedDepth(size_t largest_answer);

// A request of `request_bytes` came from `from` (`local`: this host's own,
// which draws on no budget); may it be answered with
// `answer_bytes`? `largest_answer` is the most this server ever sends in one
// answer (it sizes the credits); `holds_slot` says the sender holds a slot
// (a repeated join), which the strangers' buckets leave out. Takes the
// answer from the budgets when yes; counts it as held back when not.
bool TakeAnswer(ReplyBudget& budget, const PeerAddress& from, bool local, size_t request_bytes,
                size_t answer_bytes, size_t largest_answer, bool holds_slot, uint64_t now_ms);

// Once an interval with held-back answers has ended, prints how many were
// held back and to how many addresses, and starts over.
void ReportHeldBack(ReplyBudget& budget, uint64_t now_ms);

// When the next report is due, or UINT64_MAX when nothing is held back.
uint64_t HeldBackReportDue(const ReplyBudget& budget);

// A slot's byte credit for what is sent again or relayed for it.
struct SlotBytes {
    int64_t credit = kSlotByteBurst;
};

// `received` bytes arrived from the slot's address: the credit saved so
// far, at most kSlotByteBurst, and three times those bytes.
void EarnSlotBytes(SlotBytes& slot, size_t received);

// Takes `bytes` from the slot's credit when it covers them.
bool TakeSlotBytes(SlotBytes& slot, size_t bytes);

// What the send phase sends a client again when its send point is moved
// back from `up_to` to `from`: packets of at most kMaxTicsPerPacket tics of
// `players` players, each repeating `extra_tics` tics before its start,
// each followed by at most a back-off, until the send point is back at
// `up_to`.
size_t ResendBytes(int64_t from, int64_t up_to, int extra_tics, int players);
