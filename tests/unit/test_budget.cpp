// The reply budget and the rate-limited lines in process, on the fake clock:
// answers to joins and wad requests per source address and for everyone,
// at the edge of each budget; what over-budget costs; the lines any sender
// can cause; and the status line under strangers' traffic.
#include <gtest/gtest.h>

#include <string>

#include "server/budget.h"
#include "tests/support/in_process.h"

namespace {

constexpr uint64_t kSecond = 1000;

// An address of the documentation range 192.0.2.0/24, any port.
PeerAddress Remote(uint8_t host, uint16_t port = 40000) {
    return IPv4Peer(0xc0000200u | host, port);
}

// 2001:db8:0:<net>::<host>
PeerAddress Remote6(uint8_t net, uint8_t host, uint16_t port = 40000) {
    PeerAddress a;
    a.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net, 0, 0, 0, 0, 0, 0, 0, host};
    a.port = port;
    return a;
}

size_t Bytes_(const std::vector<fake::Sent>& sent) {
    size_t n = 0;
    for (const fake::Sent& s : sent) n += s.bytes.size();
    return n;
}

class Budget : public ::testing::Test, public InProcessServer {
protected:
    // A wad request for the first wad, from `from`; whether it was answered.
    bool AskWad(PeerAddress from, const std::string& name = "maps.wad") {
        return !DeliverFrom(WadRequestPacket(3, name), from).empty();
    }
};

TEST_F(Budget, AnAddressGetsItsBurstThenOneAnswerASecond) {
    // Wad requests and repeated joins draw on the same budget; ports do not
    // tell addresses apart.
    state.settings.wads.push_back({"maps.wad", std::string("mirror/maps.zip")});
    ASSERT_EQ(DeliverFrom(JoinPacket(), Remote(7, 1000)).size(), 2u);  // answer 1
    for (int i = 1; i < kAnswerBurst; ++i) {
        if (i % 2) {
            EXPECT_TRUE(AskWad(Remote(7, static_cast<uint16_t>(2000 + i)))) << i;
        } else {
            EXPECT_EQ(DeliverFrom(JoinPacket(), Remote(7, 1000)).size(), 2u) << i;
        }
    }
    uint64_t slept = fake::SleptMicroseconds();
    EXPECT_FALSE(AskWad(Remote(7, 3000)));
    EXPECT_TRUE(DeliverFrom(JoinPacket(), Remote(7, 1000)).empty());
    EXPECT_EQ(fake::SleptMicroseconds(), slept) << "an answer held back costs no pause";
    EXPECT_EQ(state.loop.answers_held_back, 2u);
    // Another address is not touched.
    EXPECT_TRUE(AskWad(Remote(8)));

    fake::AdvanceClock(kAnswerEveryMs - 1);
    EXPECT_FALSE(AskWad(Remote(7)));
    fake::AdvanceClock(1);
    EXPECT_TRUE(AskWad(Remote(7)));
    EXPECT_FALSE(AskWad(Remote(7)));
    // Waiting long enough refills the whole burst, no more.
    fake::AdvanceClock(100 * kAnswerEveryMs);
    int answered = 0;
    for (int i = 0; i < 3 * kAnswerBurst; ++i) answered += AskWad(Remote(7));
    EXPECT_EQ(answered, kAnswerBurst);
}

TEST_F(Budget, AnIPv6Slash64CountsAsOneAddress) {
    for (int i = 0; i < kAnswerBurst; ++i) EXPECT_TRUE(AskWad(Remote6(1, static_cast<uint8_t>(i))));
    EXPECT_FALSE(AskWad(Remote6(1, 200)));  // same /64, another host
    EXPECT_TRUE(AskWad(Remote6(2, 1)));     // the next /64
}

TEST_F(Budget, AllAddressesTogetherShareOneBudget) {
    for (int i = 0; i < kGlobalAnswerBurst; ++i)
        EXPECT_TRUE(AskWad(Remote(static_cast<uint8_t>(i)))) << i;
    EXPECT_FALSE(AskWad(Remote(200)));
    fake::AdvanceClock(kGlobalAnswerEveryMs - 1);
    EXPECT_FALSE(AskWad(Remote(201)));
    fake::AdvanceClock(1);
    EXPECT_TRUE(AskWad(Remote(202)));
    EXPECT_FALSE(AskWad(Remote(203)));
    // The refused ones kept their own budget: none was spent on them.
    fake::AdvanceClock(kGlobalAnswerEveryMs);
    EXPECT_TRUE(AskWad(Remote(200)));
}

TEST_F(Budget, ASustainedStreamGetsBackAtMostThreeTimesWhatItSent) {
    // The worst answers this server can give: a join whose setup names wads
    // with long names, and a wad with a long URL behind a short name.
    state.settings.wads.push_back({"a", std::string(9000, 'u')});
    for (int i = 0; i < 20; ++i)
        state.settings.wads.push_back({std::string(200, static_cast<char>('b' + i)), std::nullopt});
    size_t largest = LargestAnswer(state.settings);
    ASSERT_GT(largest, 9000u);
    struct Case {
        const char* what;
        Bytes request;
        uint64_t every_ms;  // one request every so often
    } cases[] = {
        {"joins, 10,000 a second", JoinPacket(), 0},
        {"wad requests, 10,000 a second", WadRequestPacket(3, "a"), 0},
        {"wad requests, 100 a second", WadRequestPacket(3, "a"), 10},
        {"wad requests, 1 a second", WadRequestPacket(3, "a"), 1000},
        {"joins, 1 every 3 s", JoinPacket(), 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *static_cast<InProcessServer*>(this) = InProcessServer();
        state.settings.wads.push_back({"a", std::string(9000, 'u')});
        for (int i = 0; i < 20; ++i)
            state.settings.wads.push_back(
                {std::string(200, static_cast<char>('b' + i)), std::nullopt});
        state.settings.player_count = 4;
        Con_SetVerbosity(-1);  // the URL lines are long
        size_t received = 0, sent = 0;
        uint64_t end = fake::Now() + 3600 * kSecond;
        int requests = 0;
        while (fake::Now() < end && requests < 400000) {
            // 10,000 a second: ten in each millisecond.
            for (int k = 0; k < (c.every_ms == 0 ? 10 : 1); ++k) {
                sent += Bytes_(DeliverFrom(c.request, Remote(9, static_cast<uint16_t>(requests))));
                received += c.request.size();
                ++requests;
            }
            fake::AdvanceClock(c.every_ms == 0 ? 1 : c.every_ms);
            // Whatever the stream, never more than one burst beyond 3x.
            ASSERT_LE(sent, 3 * received + kAnswerBurst * largest);
        }
        Con_SetVerbosity(0);
        // A fast stream is held to about one answer a second, far below 3x.
        double ratio = static_cast<double>(sent) / static_cast<double>(received);
        if (c.every_ms == 0) {
            EXPECT_LE(ratio, 0.2);
        }
    }
}

TEST_F(Budget, LoopbackDrawsOnNoBudget) {
    // Nobody outside can send from 127.0.0.0/8 or ::1, nor aim it elsewhere.
    int answered = 0;
    for (int i = 0; i < 1000; ++i) answered += AskWad(IPv4Peer(0x7f000001u + (i % 3), 30000));
    PeerAddress six;
    six.ip[15] = 1;
    six.port = 30000;
    for (int i = 0; i < 100; ++i) answered += AskWad(six);
    EXPECT_EQ(answered, 1100);
}

TEST_F(Budget, OldAddressesAreForgottenAndTheTableNeverGrows) {
    for (int i = 0; i < kAnswerBurst; ++i) AskWad(Remote(1));
    EXPECT_FALSE(AskWad(Remote(1)));
    // Silent for the forgetting time: it comes back with a whole burst.
    fake::AdvanceClock(kForgetAfterMs);
    int answered = 0;
    for (int i = 0; i < 2 * kAnswerBurst; ++i) answered += AskWad(Remote(1));
    EXPECT_EQ(answered, kAnswerBurst);
    // Far more addresses than the table holds, each asking in turn, with
    // room in the global budget: every one is served its first answer, and
    // the table stays the size it was built.
    for (int i = 0; i < 4 * kBudgetAddresses; ++i) {
        fake::AdvanceClock(kGlobalAnswerEveryMs);
        PeerAddress a = IPv4Peer(0x0a000000u + static_cast<uint32_t>(i), 1);
        EXPECT_TRUE(AskWad(a)) << i;
    }
    EXPECT_EQ(state.budget.entries.size(), static_cast<size_t>(kBudgetAddresses));
}

TEST_F(Budget, HeldBackAnswersAreReportedOncePerInterval) {
    StdoutCapture out(0);
    for (int i = 0; i < 50; ++i) AskWad(Remote(1));
    for (int i = 0; i < 20; ++i) AskWad(Remote(2));
    for (int i = 0; i < 20; ++i) AskWad(Remote6(3, 1));
    fake::AdvanceClock(kBudgetReportMs - 1);
    Pass();
    EXPECT_EQ(CountOf(out.Take(), "held back"), 0);
    StdoutCapture report(0);
    fake::AdvanceClock(1);
    Pass();
    Pass();
    uint64_t held = 90 - 3 * kAnswerBurst;
    EXPECT_EQ(report.Take(), "... " + std::to_string(held) +
                                 " answers over the reply budget held back, to 3 addresses, in "
                                 "the last 10 s\n");
    EXPECT_EQ(state.loop.answers_held_back, held);
}

TEST_F(Budget, TheLoopWakesForAReportThatFallsDue) {
    for (int i = 0; i < kAnswerBurst + 1; ++i) AskWad(Remote(1));
    StdoutCapture out(0);
    EXPECT_FALSE(RunLoopPass(state).end);  // nothing arrives: the wait ends at the report
    EXPECT_EQ(fake::LastAwaitMilliseconds(), kBudgetReportMs);
    EXPECT_EQ(CountOf(out.Take(), "1 answers over the reply budget held back, to 1 address,"), 1);
}

// Lines that any sender can cause at will: a burst, then a few a second,
// and one report per interval of what was held back.
TEST_F(Budget, LinesAnySenderCanCauseAreRateLimited) {
    state.settings.wads.push_back({"maps.wad", std::string("mirror/maps.zip")});
    struct Case {
        const char* what;
        Bytes packet;
        int verbosity;
        const char* line;
    } cases[] = {
        {"unknown type", MakePacket(77, 0), 0, "Unrecognised packet type 77\n"},
        {"wad found", WadRequestPacket(3, "maps.wad"), 0, "sending mirror/maps.zip\n"},
        {"wad not found", WadRequestPacket(3, "x.wad"), 1, "Request for x.wad n/a\n"},
        {"repeated join", JoinPacket(), 0, "Join by 127.0.0.1:20000 (channel 0) as player 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *static_cast<InProcessServer*>(this) = InProcessServer();
        state.settings.wads.push_back({"maps.wad", std::string("mirror/maps.zip")});
        if (TypeOf(c.packet) == PKT_JOIN) Join(0);  // its line is the first
        StdoutCapture out(c.verbosity);
        // 1,000 a second for ten seconds, from loopback (no reply budget).
        int printed_expected = kLineBurst;
        for (int ms = 0; ms < 10000; ++ms) {
            Deliver(c.packet, 0);
            if (ms < 10000 - 1) fake::AdvanceClock(1);
        }
        // The bucket refills one line every kLineEveryMs.
        printed_expected += static_cast<int>(9999 / kLineEveryMs);
        Pass();
        std::string text = out.Take();
        int printed = CountOf(text, c.line);
        EXPECT_EQ(printed, printed_expected);
        EXPECT_EQ(CountOf(text, "suppressed"), 0);
        StdoutCapture report(0);
        fake::AdvanceClock(kLineReportMs);
        Pass();
        EXPECT_EQ(report.Take(), "... " + std::to_string(10000 - printed) +
                                     " similar lines suppressed in the last 10 s\n");
    }
}

TEST_F(Budget, LinesAboutPlayersAreNeverSuppressed) {
    state.settings.player_count = 4;
    StdoutCapture out(0);
    // 200 players join and pull out within a second, among a flood of junk.
    for (int i = 0; i < 200; ++i) {
        Deliver(MakePacket(77, 0), 500);
        ASSERT_EQ(Join(i), 0);
        Deliver(QuitPacket(0, 0), i);
    }
    std::string text = out.Take();
    EXPECT_EQ(CountOf(text, "as player 0\n"), 200);
    EXPECT_EQ(CountOf(text, "player 0 pulls out\n"), 200);
}

TEST_F(Budget, StrangersDoNotDriveTheStatusLine) {
    testing::internal::CaptureStderr();
    Pass();  // the first pass prints
    for (int i = 0; i < 1000; ++i) {
        Deliver(MakePacket(77, 0), 9);
        Pass();
    }
    Join(0);  // from an address that held no slot yet: not counted
    Pass();
    for (int i = 0; i < 14; ++i) {
        Deliver(ClientTicsPacket(0, 0, {}), 0);
        Pass();
    }
    std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(before, "Player states: ["), 1);
    testing::internal::CaptureStderr();
    Deliver(ClientTicsPacket(0, 0, {}), 0);
    Pass();  // the 16th counted pass
    std::string sixteenth = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sixteenth, "");
    testing::internal::CaptureStderr();
    Deliver(ClientTicsPacket(0, 0, {}), 0);
    Pass();  // the 17th, where the counter is 16
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Player states: [c   ]\n");
}

}  // namespace
