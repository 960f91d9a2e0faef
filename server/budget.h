// The reply budget: what the server sends in answer to a join or a wad
// request draws on a budget for the source address and on one for all such
// answers together, so forged requests cannot turn the server into a
// reflector aimed at someone else's address. What is over budget gets no
// answer and costs nothing.
//
// Per source address (IPv4, or an IPv6 /64 counted as one address; never the
// port): a burst of kAnswerBurst answers, then one every kAnswerEveryMs. And
// a byte credit: an address starts with kAnswerBurst of the largest answer
// this server can give, and earns kAmplification times the bytes of every
// request it sends, up to that again; an answer is sent only when the credit
// covers it. So a sustained stream of requests from one address gets back at
// most kAmplification times what it sent, whatever the wads and URLs.
// All addresses together: kGlobalAnswerBurst, then one every
// kGlobalAnswerEveryMs.
//
// A loopback source (127.0.0.0/8, ::1) draws on no budget: the system takes
// such datagrams only from this host, so they cannot be forged from outside
// nor aimed at anyone else's address.
//
// The table is fixed in size and allocates nothing; an address not heard
// from for kForgetAfterMs is forgotten, and when the table is full the
// address heard from longest ago makes room.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/address.h"
#include "settings/settings.h"

inline constexpr int kBudgetAddresses = 256;
inline constexpr int kAnswerBurst = 8;
inline constexpr uint64_t kAnswerEveryMs = 1000;
inline constexpr int kGlobalAnswerBurst = 32;
inline constexpr uint64_t kGlobalAnswerEveryMs = 100;
inline constexpr int64_t kAmplification = 3;
inline constexpr uint64_t kForgetAfterMs = 60000;

// Held-back answers are reported once per this interval.
inline constexpr uint64_t kBudgetReportMs = 10000;

struct BudgetEntry {
    std::array<uint8_t, 16> key{};  // the address, an IPv6 one cut to its /64
    bool used = false;
    uint64_t last_seen_ms = 0;
    uint64_t full_at_ms = 0;  // when the answer bucket is full again
    int64_t credit = 0;       // bytes it may still be sent
    bool held_this_interval = false;
};

struct ReplyBudget {
    std::array<BudgetEntry, kBudgetAddresses> entries{};
    uint64_t global_full_at_ms = 0;
    // Held back since report_from_ms, for the interval's line.
    uint64_t held_answers = 0;
    int held_addresses = 0;
    uint64_t report_from_ms = 0;
};

// The most this server sends in answer to one request: the two setup
// datagrams of a join, or its longest wad reply.
size_t LargestAnswer(const ServerSettings& settings);

// The bytes a join is answered with: its two setup datagrams.
size_t JoinAnswerBytes(const ServerSettings& settings);

// A request of `request_bytes` came from `from`; may it be answered with
// `answer_bytes`? `largest_answer` is the most this server ever sends in one
// answer (it sizes the credit). Takes the answer from the budgets when yes;
// counts it as held back when not.
bool TakeAnswer(ReplyBudget& budget, const PeerAddress& from, size_t request_bytes,
                size_t answer_bytes, size_t largest_answer, uint64_t now_ms);

// Once an interval with held-back answers has ended, prints how many were
// held back and to how many addresses, and starts over.
void ReportHeldBack(ReplyBudget& budget, uint64_t now_ms);

// When the next report is due, or UINT64_MAX when nothing is held back.
uint64_t HeldBackReportDue(const ReplyBudget& budget);
