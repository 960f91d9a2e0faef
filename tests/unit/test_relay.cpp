// The tic relay in process over the fake transport: storing client tics,
// gaps and resend requests, the send phase with extra tics and its limits,
// back-off, and the promise that every copy of a tic carries the commands
// its players delivered.
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "server/relay.h"
#include "tests/support/in_process_game.h"

namespace {

// A command that differs from CommandFor(slot, tic): what a re-sent packet
// with other contents carries.
TicCommand Altered(int slot, int32_t tic) {
    TicCommand c = CommandFor(slot, tic);
    c[7] = 0x77;
    return c;
}

class Relay : public ::testing::Test, public InProcessGame {};

TEST_F(Relay, SendPhaseExamples) {
    struct Case {
        const char* what;
        int extra;
        int32_t sent_before;  // tics both slots deliver, and are sent, first
        int32_t expected0, expected1;
        int32_t first;
        int count;
        size_t length;
    } cases[] = {
        {"low 5 from 3", 0, 3, 5, 8, 3, 2, 47},
        {"one extra tic", 1, 3, 5, 8, 2, 3, 9 + 3 * 19},
        {"extra tics never start below 0", 2, 0, 5, 8, 0, 5, 9 + 5 * 19},
        {"the slower slot sets low", 0, 3, 9, 6, 3, 3, 9 + 3 * 19},
    };
    for (const Case& c : cases) {
        Reset();
        Start(2, c.extra);
        if (c.sent_before > 0) {
            TicsUpTo(0, c.sent_before);
            TicsUpTo(1, c.sent_before);
            SendPass();
        }
        TicsUpTo(0, c.expected0);
        TicsUpTo(1, c.expected1);
        std::map<int, std::vector<ServerTics>> sent = SendPass();
        for (int s : {0, 1}) {
            ASSERT_EQ(sent[s].size(), 1u) << c.what;
            const ServerTics& p = sent[s][0];
            EXPECT_EQ(p.first_tic, c.first) << c.what;
            ASSERT_EQ(p.tics.size(), static_cast<size_t>(c.count)) << c.what;
            EXPECT_EQ(p.length, c.length) << c.what;
            Seen seen;
            seen.Take(p);
            ExpectGenuine(seen, {{0, INT_MAX}, {1, INT_MAX}}, c.what);
            EXPECT_EQ(state.relay[s].next_to_send, c.first + c.count) << c.what;
        }
    }
}

TEST_F(Relay, AFarBehindClientCatchesUp128TicsAPacket) {
    for (int extra : {0, 2}) {
        Reset();
        Start(2, extra);
        TicsUpTo(0, 1000);
        TicsUpTo(1, 1000);
        ServerTics first = OnlyPacketTo(0);
        EXPECT_EQ(first.first_tic, 0);
        EXPECT_EQ(first.tics.size(), 128u);
        EXPECT_EQ(first.length, 9u + 128u * 19u);
        ServerTics second = OnlyPacketTo(0);
        EXPECT_EQ(second.first_tic, 128 - extra) << "extra " << extra;
        EXPECT_EQ(second.tics.size(), 128u) << "extra " << extra;
        Seen seen;
        seen.Take(first);
        seen.Take(second);
        ExpectGenuine(seen, {{0, INT_MAX}, {1, INT_MAX}}, "catching up");
    }
}

TEST_F(Relay, ClientTicsAreStoredWhereTheyFollowOn) {
    constexpr size_t kN = kHistoryLength;
    struct Case {
        const char* what;
        int32_t delivered;  // tics 0 .. delivered-1 delivered first
        int32_t first;
        int n;
        size_t cut;  // bytes cut off the end of the packet
        int32_t expected_after;
        bool resend;                       // answered with PKT_RESEND carrying next expected
        int32_t altered_from, altered_to;  // tics now holding the packet's commands
    } cases[] = {
        {"follows on", 4, 4, 3, 0, 7, false, 4, 7},
        {"overlaps", 12, 10, 5, 0, 15, false, 10, 15},
        {"all old", 9, 3, 3, 0, 9, false, 0, 0},
        {"ends where expected starts", 9, 6, 3, 0, 9, false, 6, 9},
        {"gap, nothing stored yet", 0, 5, 3, 0, 0, true, 0, 0},
        {"gap", 4, 6, 3, 0, 4, true, 0, 0},
        {"starts at a negative tic", 0, -5, 10, 0, 5, false, 0, 5},
        {"only negative tics", 0, -3, 2, 0, 0, false, 0, 0},
        {"no commands", 4, 4, 0, 0, 4, false, 0, 0},
        {"shorter than its count", 0, 0, 3, 1, 0, false, 0, 0},
        {"tics near INT_MAX", 0, INT_MAX - 1, 255, 0, 0, true, 0, 0},
        {"tics from INT_MIN", 0, INT_MIN, 255, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        Reset();
        Start(2);
        TicsUpTo(0, c.delivered);
        std::vector<TicCommand> commands;
        for (int k = 0; k < c.n; ++k)
            commands.push_back(Altered(0, static_cast<int32_t>(int64_t{c.first} + k)));
        Bytes packet = ClientTicsPacket(c.first, 0, commands);
        packet.resize(packet.size() - c.cut);
        std::vector<fake::Sent> answer = Deliver(Seal(packet), 0);

        EXPECT_EQ(state.relay[0].next_expected, c.expected_after) << c.what;
        if (c.resend) {
            ASSERT_EQ(answer.size(), 1u) << c.what;
            EXPECT_EQ(answer[0].bytes.size(), 8u) << c.what;
            EXPECT_EQ(TypeOf(answer[0].bytes), PKT_RESEND) << c.what;
            EXPECT_EQ(TicOf(answer[0].bytes), c.delivered) << c.what;
            EXPECT_EQ(answer[0].channel, state.slots[0].channel) << c.what;
        } else {
            EXPECT_TRUE(answer.empty()) << c.what;
        }
        // What every entry holds: the packet's command, the earlier one, or
        // nothing. Negative tics never reach an entry.
        for (size_t e = 0; e < kN; ++e) {
            const HistoryEntry& entry = state.relay[0].history[e];
            int32_t t = static_cast<int32_t>(e);
            if (t >= c.altered_from && t < c.altered_to) {
                EXPECT_EQ(entry.tic, t) << c.what;
                EXPECT_EQ(entry.command, Altered(0, t)) << c.what;
            } else if (t < c.delivered) {
                EXPECT_EQ(entry.tic, t) << c.what;
                EXPECT_EQ(entry.command, CommandFor(0, t)) << c.what;
            } else {
                EXPECT_EQ(entry.tic, kNoTic) << c.what << " entry " << e;
            }
        }
    }
}

TEST_F(Relay, NothingIsSentBeforeTheGame) {
    Join(0);
    Join(1);
    Tics(0, 0, 5);
    Tics(1, 0, 5);
    std::vector<fake::Sent> sent = Pass();
    EXPECT_TRUE(OfType(sent, PKT_SERVER_TICS).empty());
    EXPECT_EQ(state.relay[0].next_expected, 5);

    // The pass that begins the game sends them.
    std::map<int, Seen> seen;
    for (const fake::Sent& packet : OfType(StartGame(2), PKT_SERVER_TICS)) {
        std::optional<ServerTics> tics = ParseServerTics(packet.bytes);
        ASSERT_TRUE(tics);
        seen[packet.channel == state.slots[0].channel ? 0 : 1].Take(*tics);
    }
    for (int s : {0, 1}) {
        EXPECT_EQ(seen[s].next, 5);
        ExpectGenuine(seen[s], {{0, INT_MAX}, {1, INT_MAX}}, "stored before the game");
    }
}

TEST_F(Relay, ResendRequestsFromAClient) {
    Start(2, 2);
    TicsUpTo(0, 40);
    TicsUpTo(1, 40);
    SendPass();
    ASSERT_EQ(state.relay[0].next_to_send, 40);

    struct Case {
        const char* what;
        int32_t tic;
        int32_t first;  // first tic of the next packet to slot 0; -1: none
    } cases[] = {
        {"rewinds within the history", 10, 8},
        {"two extra tics before tic 1 start at 0", 1, 0},
        {"below 0 starts at 0", INT_MIN, 0},
        {"where it stands: nothing again", 40, -1},
        // Mend: moving on past what it was sent would skip tics it never had.
        {"one past what it was sent: ignored", 41, -1},
        {"far ahead: ignored", INT_MAX, -1},
    };
    for (const Case& c : cases) {
        StdoutCapture out(kDropVerbosity);
        Deliver(ResendPacket(c.tic, 0), 0);
        bool ahead = c.tic > 40;
        EXPECT_EQ(state.relay[0].next_to_send, ahead ? 40 : c.tic) << c.what;
        EXPECT_EQ(CountOf(out.Take(), "past what slot 0 was sent (40)\n"), ahead ? 1 : 0) << c.what;
        std::map<int, std::vector<ServerTics>> sent = SendPass();
        if (c.first < 0) {
            EXPECT_TRUE(sent[0].empty()) << c.what;
            continue;
        }
        ASSERT_EQ(sent[0].size(), 1u) << c.what;
        EXPECT_EQ(sent[0][0].first_tic, c.first) << c.what;
        Seen seen;
        seen.Take(sent[0][0]);
        ExpectGenuine(seen, {{0, INT_MAX}, {1, INT_MAX}}, c.what);
        while (state.relay[0].next_to_send < 40) SendPass();
    }
}

TEST_F(Relay, ResendsAreBoundedPerSlot) {
    // A forged stream of PKT_RESEND from a player's address would have the
    // server send that player its tics again and again. Each rewind here is
    // shallow (two tics), so only the count of requests holds it back.
    Start(2, 0);
    TicsUpTo(0, 120);
    TicsUpTo(1, 120);
    SendPass();
    auto rewinds = [&](int n, int slot) {
        int honoured = 0;
        for (int i = 0; i < n; ++i) {
            Deliver(ResendPacket(118, static_cast<uint8_t>(slot)), slot);
            honoured += !SendPass()[slot].empty();
        }
        return honoured;
    };
    EXPECT_EQ(rewinds(50, 0), kResendBurst);
    EXPECT_EQ(rewinds(1, 1), 1) << "each slot has its own";
    fake::AdvanceClock(kResendEveryMs - 1);
    EXPECT_EQ(rewinds(1, 0), 0);
    fake::AdvanceClock(1);
    EXPECT_EQ(rewinds(5, 0), 1);
    // A client recovering from loss, asking every 20 ms, is served at least
    // every kResendEveryMs.
    int honoured = 0;
    for (int i = 0; i < 100; ++i) {
        fake::AdvanceClock(20);
        honoured += rewinds(1, 0);
    }
    EXPECT_GE(honoured, static_cast<int>(2000 / kResendEveryMs) - 1);
    StdoutCapture out(kDropVerbosity);
    rewinds(5, 0);
    EXPECT_NE(out.Take().find("dropped PKT_RESEND from 127.0.0.1:20000: slot 0 asked again too "
                              "soon\n"),
              std::string::npos);
}

TEST_F(Relay, RewindsDrawOnTheSlotsByteCredit) {
    // A rewind from tic 100 to 0 has the server send 100 tics of two players
    // again: one packet, with room for a back-off, 9 + 100 x 19 + 8 bytes.
    constexpr int64_t kCost = 9 + 100 * 19 + 8;
    constexpr int64_t kEarned = 3 * static_cast<int64_t>(kResendLength);  // by the request
    Start(2, 0);
    TicsUpTo(0, 100);
    TicsUpTo(1, 100);
    SendPass();
    auto rewind_to_zero = [&] {
        fake::AdvanceClock(kResendBurst * kResendEveryMs);  // the request bucket is full
        Deliver(ResendPacket(0, 0), 0);
        bool honoured = state.relay[0].next_to_send == 0;
        size_t bytes = 0;
        auto sent = SendPass();  // kept: a range-for over a temporary's element dangles
        for (const ServerTics& p : sent[0]) bytes += p.length;
        EXPECT_EQ(state.relay[0].next_to_send, 100);
        return honoured ? bytes : 0;
    };
    // At the edge: one byte short, and just enough.
    state.relay[0].sent_back.credit = kCost - kEarned - 1;
    StdoutCapture out(kDropVerbosity);
    EXPECT_EQ(rewind_to_zero(), 0u);
    EXPECT_EQ(CountOf(out.Take(), "over slot 0's byte budget (" + std::to_string(kCost) +
                                      " bytes to send again)\n"),
              1);
    EXPECT_EQ(state.loop.answers_held_back, 1u);
    state.relay[0].sent_back.credit = kCost - kEarned;
    EXPECT_EQ(rewind_to_zero(), static_cast<size_t>(kCost - 8));  // the packet, less the back-off
    EXPECT_EQ(state.relay[0].sent_back.credit, 0);
    // Whatever arrives from the slot's address earns three times its bytes;
    // slot 1's datagrams earn slot 0 nothing; savings stop at the burst.
    TicsUpTo(1, 101);
    EXPECT_EQ(state.relay[0].sent_back.credit, 0);
    Deliver(MakePacket(77, 0, Bytes(92)), 0);  // 100 bytes of an unknown type
    EXPECT_EQ(state.relay[0].sent_back.credit, 300);
    state.relay[0].sent_back.credit = kSlotByteBurst + 5000;
    Deliver(MakePacket(77, 0), 0);
    EXPECT_EQ(state.relay[0].sent_back.credit, kSlotByteBurst + 24);
    // A stream of rewinds, one every 20 ms: what they have the server send
    // again is at most three times their bytes plus the burst.
    size_t again = 0;
    int honoured = 0;
    constexpr int kRequests = 1000;
    for (int i = 0; i < kRequests; ++i) {
        size_t bytes = rewind_to_zero();
        again += bytes;
        honoured += bytes != 0;
    }
    EXPECT_LE(static_cast<int64_t>(again), kEarned * kRequests + kSlotByteBurst + 24);
    EXPECT_GE(honoured, static_cast<int>(kEarned * kRequests / kCost));
}

// What a rewind is charged is what the send phase then sends again: every
// packet until the send point is back, each with room for a back-off; at
// most the burst, so even the deepest rewind is served once the credit is
// full.
TEST_F(Relay, ARewindIsChargedWhatTheSendPhaseSendsAgain) {
    struct Case {
        int extra;
        int32_t from;
    } cases[] = {{0, 200}, {1, 200}, {127, 298}, {127, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "-x " << c.extra << " from " << c.from);
        Reset();
        Start(3, c.extra);
        for (int s : {0, 1, 2}) TicsUpTo(s, 300);
        while (state.relay[0].next_to_send < 300) SendPass();
        state.relay[0].sent_back.credit = kSlotByteBurst;
        Deliver(ResendPacket(c.from, 0), 0);
        ASSERT_EQ(state.relay[0].next_to_send, c.from);
        int64_t charged = kSlotByteBurst + 27 - state.relay[0].sent_back.credit;
        size_t sent = 0, packets = 0;
        while (state.relay[0].next_to_send < 300) {
            auto pass = SendPass();
            for (const ServerTics& p : pass[0]) {
                sent += p.length;
                ++packets;
            }
        }
        EXPECT_EQ(charged,
                  std::min<int64_t>(static_cast<int64_t>(sent + 8 * packets), kSlotByteBurst));
    }
}

TEST_F(Relay, AFreeSlotIsNobodys) {
    Start(2);
    // Slot 3 was never joined, so it still holds channel 0: sender 0's.
    ASSERT_EQ(state.slots[3].channel, state.slots[0].channel);
    EXPECT_TRUE(Deliver(ClientTicsPacket(0, 3, {CommandFor(3, 0)}), 0).empty());
    EXPECT_TRUE(Deliver(ClientTicsPacket(5, 3, {CommandFor(3, 5)}), 0).empty());  // no resend
    EXPECT_TRUE(Deliver(ResendPacket(7, 3), 0).empty());
    EXPECT_EQ(state.relay[3].next_expected, 0);
    EXPECT_EQ(state.relay[3].next_to_send, 0);
    EXPECT_EQ(state.relay[3].history[0].tic, kNoTic);

    // Nor does anybody else's slot answer to the wrong sender.
    EXPECT_TRUE(Deliver(ClientTicsPacket(0, 1, {CommandFor(1, 0)}), 0).empty());
    EXPECT_TRUE(Deliver(ResendPacket(7, 1), 0).empty());
    EXPECT_TRUE(Deliver(ResendPacket(7, 4), 0).empty());
    EXPECT_TRUE(Deliver(MakePacket(PKT_RESEND, 7), 0).empty());  // too short for a slot
    EXPECT_EQ(state.relay[1].next_expected, 0);
    EXPECT_EQ(state.relay[1].next_to_send, 0);
    EXPECT_EQ(state.relay[0].next_to_send, 0);
}

TEST_F(Relay, BackoffDebt) {
    struct Case {
        const char* what;
        std::vector<int> leads;      // slot 1's lead after each pass
        std::vector<int32_t> debts;  // its debt after each pass
        int backoff_pass;            // pass that tells it to back off; -1: none
    } cases[] = {
        {"a 10-tic lead backs off on the fourth pass", {10, 10, 10, 10}, {9, 18, 27, 0}, 3},
        {"a lead of one leaves the debt", {10, 1, 10}, {9, 9, 18}, -1},
        {"no lead clears it", {10, 0, 10}, {9, 0, 9}, -1},
        {"it starts again after backing off", {37, 10}, {0, 9}, 0},
        {"a debt of exactly 35 is not too much yet", {36, 2}, {35, 0}, 1},
    };
    for (const Case& c : cases) {
        Reset();
        Start(2);
        int32_t low = 0;
        for (size_t pass = 0; pass < c.leads.size(); ++pass) {
            low += 40;
            TicsUpTo(0, low);
            TicsUpTo(1, low + c.leads[pass]);
            SendPass();
            EXPECT_EQ(state.relay[1].backoff_debt, c.debts[pass]) << c.what << " pass " << pass;
            EXPECT_EQ(state.relay[0].backoff_debt, 0) << c.what;
            std::vector<fake::Sent> backoffs = OfType(last_pass, PKT_BACKOFF);
            if (static_cast<int>(pass) == c.backoff_pass) {
                ASSERT_EQ(backoffs.size(), 1u) << c.what;
                EXPECT_EQ(backoffs[0].bytes.size(), 8u);
                EXPECT_EQ(backoffs[0].channel, state.slots[1].channel);
                EXPECT_EQ(TicOf(backoffs[0].bytes), low);
            } else {
                EXPECT_TRUE(backoffs.empty()) << c.what << " pass " << pass;
            }
        }
    }
}

TEST_F(Relay, MessagesAtTheirVerbosity) {
    struct Line {
        const char* text;
        int verbosity;
    } lines[] = {
        {"tics 0 - 39 from 1\n", 3},       {"tics 2147483646 - 2147483900 from 0\n", 3},
        {"0 requests resend from 7\n", 3}, {"20 new tics can be run\n", 2},
        {"sending 20 tics to 0\n", 2},     {"telling client 1 to back off\n", 1},
    };
    for (int v = 0; v <= 3; ++v) {
        Reset();
        Start(2);
        StdoutCapture out(v);
        TicsUpTo(0, 20);
        Tics(1, 0, 40);
        Deliver(ClientTicsPacket(INT_MAX - 1, 0, std::vector<TicCommand>(255)), 0);
        state.relay[1].backoff_debt = 35;
        SendPass();
        Deliver(ResendPacket(7, 0), 0);
        std::string text = out.Take();
        for (const Line& line : lines)
            EXPECT_EQ(CountOf(text, line.text), v >= line.verbosity ? 1 : 0)
                << line.text << " at verbosity " << v;
    }
}

TEST_F(Relay, ACountBelowOneSendsNothing) {
    Start(2);
    state.settings.extra_tics = -5;  // only reachable in process: the command line refuses it
    TicsUpTo(0, 5);
    TicsUpTo(1, 5);
    state.relay[0].next_to_send = 3;
    std::map<int, std::vector<ServerTics>> sent = SendPass();
    EXPECT_TRUE(sent[0].empty());
    EXPECT_EQ(state.relay[0].next_to_send, 3);
    // Slot 1 starts at 5 and low is 5: nothing for it either.
    EXPECT_TRUE(sent[1].empty());
}

// Mend: a history that knows which tic each entry holds, so a player far
// ahead of the slowest one still has its own commands relayed.
TEST_F(Relay, AFastClientStillSeesItsOwnCommands) {
    for (int lead : {20, 200}) {
        for (int extra : {0, 2}) {
            Reset();
            Start(2, extra);
            std::map<int, Seen> seen;
            for (int32_t step = 1; step <= 400; ++step) {
                TicsUpTo(0, step);
                TicsUpTo(1, step + lead);
                SeenPass(seen);
            }
            for (int s : {0, 1}) {
                EXPECT_EQ(seen[s].next, 400) << "lead " << lead << " extra " << extra;
                EXPECT_EQ(seen[s].gaps, 0);
                ExpectGenuine(seen[s], {{0, INT_MAX}, {1, INT_MAX}}, "fast client");
            }
        }
    }
}

TEST_F(Relay, StoringNeverOverwritesATicThatMayStillBeSent) {
    Start(2, 2);
    // Nothing sent yet, so every tic from 0 may still be sent: the fast
    // slot's history fills at 1024 tics and it is asked for the rest again.
    Tics(1, 0, 1500);
    EXPECT_EQ(state.relay[1].next_expected, kHistoryLength);
    std::vector<fake::Sent> answer = Tics(1, 1100, 1200);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(TypeOf(answer[0].bytes), PKT_RESEND);
    EXPECT_EQ(TicOf(answer[0].bytes), kHistoryLength);

    // Once both are sent 128 tics, and may be sent again from 126, the
    // fast slot can store up to 126 + 1024.
    TicsUpTo(0, 200);
    std::map<int, Seen> seen;
    SeenPass(seen);
    Tics(1, kHistoryLength, 1300);
    EXPECT_EQ(state.relay[1].next_expected, 126 + kHistoryLength);
    for (int i = 0; i < 20; ++i) {
        TicsUpTo(0, state.relay[0].next_expected + 10);
        TicsUpTo(1, 1500);
        SeenPass(seen);
    }
    for (int s : {0, 1}) {
        EXPECT_GT(seen[s].next, 300);
        ExpectGenuine(seen[s], {{0, INT_MAX}, {1, INT_MAX}}, "history limit");
    }
}

// Mend: a tic that cannot be sent as delivered is not sent at all. Storing
// and resends keep every tic that may be sent, so the test takes an entry
// away by hand.
TEST_F(Relay, APacketStopsBeforeATicItCannotSend) {
    Start(2);
    TicsUpTo(0, 10);
    TicsUpTo(1, 10);
    state.relay[1].history[5].tic = kNoTic;
    std::map<int, std::vector<ServerTics>> sent = SendPass();
    for (int s : {0, 1}) {
        ASSERT_EQ(sent[s].size(), 1u);
        EXPECT_EQ(sent[s][0].first_tic, 0);
        EXPECT_EQ(sent[s][0].tics.size(), 5u);
        EXPECT_EQ(state.relay[s].next_to_send, 5);
    }
    sent = SendPass();
    EXPECT_TRUE(sent[0].empty());
    EXPECT_TRUE(sent[1].empty());
}

// Mend: a resend may not rewind into history that is gone, and one client
// asking for old tics never stalls the others.
TEST_F(Relay, AResendForTicZeroAfterMoreThanTheHistoryDoesNotFreezeTheGame) {
    Start(2, 2);
    std::map<int, Seen> seen;
    for (int32_t end = 10; end <= 1200; end += 10) {
        TicsUpTo(0, end);
        TicsUpTo(1, end);
        SeenPass(seen);
    }
    ASSERT_EQ(seen[0].next, 1200);

    Deliver(ResendPacket(0, 0), 0);
    ServerTics rewound = OnlyPacketTo(0);
    EXPECT_GE(rewound.first_tic, 1200 - kHistoryLength);
    EXPECT_LT(rewound.first_tic, 1200);
    seen[0].Take(rewound);

    // A resend within the history is honoured as asked.
    Deliver(ResendPacket(1100, 1), 1);
    ServerTics asked = OnlyPacketTo(1);
    EXPECT_EQ(asked.first_tic, 1098);
    seen[1].Take(asked);

    for (int32_t end = 1210; end <= 1500; end += 10) {
        TicsUpTo(0, end);
        TicsUpTo(1, end);
        SeenPass(seen);
    }
    EXPECT_EQ(state.loop.highest_low, 1500);
    for (int s : {0, 1}) {
        EXPECT_EQ(seen[s].next, 1500);
        ExpectGenuine(seen[s], {{0, INT_MAX}, {1, INT_MAX}}, "after the resend");
    }
}

TEST_F(Relay, AClientAskingForTicZeroOnEveryPassDoesNotStopTheOthers) {
    Start(3, 2);
    std::map<int, Seen> seen;
    for (int32_t end = 10; end <= 4000; end += 10) {
        Deliver(ResendPacket(0, 2), 2);  // ahead of everyone's tics in each drain
        for (int s : {0, 1, 2}) TicsUpTo(s, end);
        SeenPass(seen);
    }
    EXPECT_EQ(state.loop.highest_low, 4000);
    for (int s : {0, 1, 2}) EXPECT_EQ(state.relay[s].next_expected, 4000);
    for (int s : {0, 1}) EXPECT_EQ(seen[s].next, 4000);
    for (int s : {0, 1, 2})
        ExpectGenuine(seen[s], {{0, INT_MAX}, {1, INT_MAX}, {2, INT_MAX}}, "pinned resends");
}

// Mend: a tic that may have been relayed is settled; a copy re-sent later
// with other contents changes none of its repeats.
TEST_F(Relay, AResentClientPacketAfterRelayChangesNothing) {
    Start(2, 2);
    std::map<int, Seen> seen;
    TicsUpTo(0, 10);
    TicsUpTo(1, 10);
    SeenPass(seen);
    ASSERT_EQ(state.loop.highest_low, 10);

    Tics(1, 5, 13, Altered);  // 5..9 were relayed; 10..12 are new
    TicsUpTo(0, 14);
    SeenPass(seen);
    Deliver(ResendPacket(0, 0), 0);  // and once more from the start
    SeenPass(seen);

    for (int s : {0, 1}) {
        EXPECT_EQ(seen[s].mismatches, 0);
        EXPECT_EQ(seen[s].next, 13);
        for (int32_t t = 0; t < 13; ++t) {
            const std::vector<ServerTicEntry>& entries = seen[s].tics[t];
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[1].command, t < 10 ? CommandFor(1, t) : Altered(1, t)) << t;
        }
    }
}

// Mend: a departing player's last tic is settled once the game reaches it:
// its own command when it was delivered, zero bytes in every copy when not,
// whatever the player sends afterwards.
TEST_F(Relay, ADepartingPlayersLastTic) {
    for (int32_t delivered : {19, 25}) {
        Reset();
        Start(3, 2);
        std::map<int, Seen> seen;
        for (int s : {0, 1, 2}) TicsUpTo(s, 10);
        SeenPass(seen);
        TicsUpTo(1, delivered);
        Deliver(QuitPacket(20, 1), 1);
        ASSERT_EQ(state.slots[1].quit_tic, 20);
        for (int s : {0, 2}) TicsUpTo(s, 40);
        SeenPass(seen);
        ASSERT_EQ(state.loop.highest_low, 40);

        // A late burst of its tics, well past the history length.
        Tics(1, 19, 1400);
        for (int32_t end = 50; end <= 1300; end += 10) {
            for (int s : {0, 2}) TicsUpTo(s, end);
            if (end == 600) Deliver(ResendPacket(19, 0), 0);
            SeenPass(seen);
        }
        TicCommand last = delivered > 19 ? CommandFor(1, 19) : TicCommand{};
        for (int s : {0, 1, 2}) {
            EXPECT_EQ(seen[s].next, 1300) << "delivered " << delivered;
            EXPECT_EQ(seen[s].mismatches, 0);
            for (const auto& [t, entries] : seen[s].tics) {
                size_t players = t < 20 ? 3 : 2;
                ASSERT_EQ(entries.size(), players) << t;
                EXPECT_EQ(entries.back().slot, 2);
                if (t < 20) {
                    EXPECT_EQ(entries[1].slot, 1);
                }
                if (t < 19) {
                    EXPECT_EQ(entries[1].command, CommandFor(1, t));
                } else if (t == 19) {
                    EXPECT_EQ(entries[1].command, last) << "delivered " << delivered;
                }
            }
        }
    }
}

}  // namespace
