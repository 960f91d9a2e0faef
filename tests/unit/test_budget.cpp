// The reply budget and the rate-limited lines in process, on the fake clock:
// answers to joins and wad requests per source address and for all
// strangers together, in bytes, at the edge of each budget; how addresses
// that asked before are preferred under a flood from fresh ones; what
// over-budget costs; what a rewind is charged; the lines any sender can
// cause; and the status line under strangers' traffic.
#include <gtest/gtest.h>

#include <string>

#include "server/budget.h"
#include "tests/support/in_process.h"

namespace {

constexpr uint64_t kSecond = 1000;

// The i-th address of 10.0.0.0/8: a fresh source for each i.
PeerAddress Fresh(uint32_t i) { return IPv4Peer(0x0a000000u + i, 1); }

size_t BytesOf(const std::vector<fake::Sent>& sent) {
    size_t n = 0;
    for (const fake::Sent& s : sent) n += s.bytes.size();
    return n;
}

class Budget : public ::testing::Test, public InProcessServer {
protected:
    // The server's wads: one with a URL, so requests for it are answered
    // with a wad reply of 33 bytes; a join with two setups of 92.
    void SetUp() override {
        state.settings.wads.push_back({"maps.wad", std::string("mirror/maps.zip")});
    }

    // A wad request for `name` from `from`; the bytes it was answered with.
    size_t AskWad(PeerAddress from, const std::string& name = "maps.wad") {
        return BytesOf(DeliverFrom(WadRequestPacket(3, name), from));
    }
    size_t Largest() const { return LargestAnswer(state.settings); }
};

TEST_F(Budget, AFreshAddressIsAnsweredAsBeforeAndThenAtThreeTimesItsBytes) {
    // A client asks for its wads and joins, on a quiet server: all answered.
    ASSERT_EQ(Largest(), 2u * 92u);
    EXPECT_EQ(AskWad(Remote(7)), 33u);
    EXPECT_EQ(AskWad(Remote(7, 2000), "MAPS.WAD"), 33u);  // ports do not tell addresses apart
    std::vector<fake::Sent> setups = DeliverJoin(JoinPacket(), Remote(7));
    ASSERT_EQ(setups.size(), 2u);
    // It started with one answer's credit (184) and earned three times each
    // request (18, 18 and 10 bytes): 184 + 54 + 54 + 30 - 33 - 33 - 184 = 72.
    // A repeated join earns 30 more: 102, short of the 184 it needs, until
    // three more have come (192).
    uint64_t slept = fake::SleptMicroseconds();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(DeliverJoin(JoinPacket(), Remote(7)).empty()) << i;
    EXPECT_EQ(fake::SleptMicroseconds(), slept) << "an answer held back costs no pause";
    EXPECT_EQ(state.loop.answers_held_back, 3u);
    EXPECT_EQ(DeliverJoin(JoinPacket(), Remote(7)).size(), 2u);
    // Time alone earns an address nothing; another address is not touched.
    fake::AdvanceClock(kForgetAfterMs - 1);
    EXPECT_TRUE(DeliverJoin(JoinPacket(), Remote(7)).empty());
    EXPECT_EQ(AskWad(Remote(8)), 33u);
}

TEST_F(Budget, ASustainedStreamGetsBackAtMostThreeTimesWhatItSentPlusOneAnswer) {
    // The worst answers this server can give: a join whose setup names wads
    // with long names, and a wad with a long URL behind a short name.
    struct Case {
        const char* what;
        Bytes request;
        uint64_t every_ms;  // one request every so often; 0: ten a millisecond
    } cases[] = {
        {"joins, 10,000 a second", JoinPacket(), 0},
        {"wad requests, 10,000 a second", WadRequestPacket(3, "a"), 0},
        {"wad requests, 100 a second", WadRequestPacket(3, "a"), 10},
        {"wad requests, 1 a second", WadRequestPacket(3, "a"), 1000},
        {"joins, 1 every 3 s", JoinPacket(), 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        state.settings.wads.push_back({"a", std::string(9000, 'u')});
        for (int i = 0; i < 20; ++i)
            state.settings.wads.push_back(
                {std::string(200, static_cast<char>('b' + i)), std::nullopt});
        state.settings.player_count = 4;
        size_t largest = Largest();
        ASSERT_GT(largest, 9000u);
        Con_SetVerbosity(-1);  // the URL lines are long
        size_t received = 0, sent = 0;
        uint64_t end = fake::Now() + 600 * kSecond;
        int requests = 0;
        while (fake::Now() < end && requests < 100000) {
            for (int k = 0; k < (c.every_ms == 0 ? 10 : 1); ++k) {
                // Joins from one port, so they repeat the slot holder's join.
                auto port = static_cast<uint16_t>(TypeOf(c.request) == PKT_JOIN ? 1 : requests);
                sent += BytesOf(DeliverJoin(c.request, Remote(9, port)));  // both setups of a join
                received += c.request.size();
                ++requests;
            }
            fake::AdvanceClock(c.every_ms == 0 ? 1 : c.every_ms);
            ASSERT_LE(sent, 3 * received + largest);
        }
        Con_SetVerbosity(0);
        // A slow stream is answered as far as it earns (a fast one is held
        // to the strangers' cap as well).
        if (c.every_ms >= 10) {
            EXPECT_GT(sent, 3 * received / 2);
        }
    }
}

TEST_F(Budget, AnIPv6Slash64CountsAsOneAddress) {
    state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
    ASSERT_EQ(Largest(), WadReplyLength(state.settings.wads[1]));
    EXPECT_EQ(AskWad(Remote6(1, 1), "long.wad"), Largest());  // a fresh /64's one answer
    EXPECT_EQ(AskWad(Remote6(1, 200), "long.wad"), 0u);       // same /64, another host
    EXPECT_EQ(AskWad(Remote6(2, 1), "long.wad"), Largest());  // the next /64
}

// Sources that hold no slot share a cap in bytes: SharedDepth at once, then
// SharedRate a second; a fresh address draws it only down to the reserve,
// which stays for addresses that asked before.
TEST_F(Budget, StrangersTogetherGetAtMostTheSharedRate) {
    state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
    const int64_t largest = static_cast<int64_t>(Largest());
    const int64_t reply = largest;  // every request asks for the longest reply
    const int64_t depth = SharedDepth(Largest());
    ASSERT_EQ(SharedRate(Largest()), kSharedMinRate);
    ASSERT_EQ(depth, kSharedMinRate);
    const int64_t reserve = kFreshReserveAnswers * largest;
    // Ten addresses ask for a wad the server has no URL for (9-byte answers).
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(AskWad(Remote(50 + i), "nope.wad"), 9u);
    int64_t level = depth - 10 * 9;
    const int fresh = static_cast<int>((level - reserve) / reply);
    uint32_t next = 0;
    for (int i = 0; i < fresh; ++i) EXPECT_EQ(AskWad(Fresh(next++), "long.wad"), Largest()) << i;
    level -= fresh * reply;
    EXPECT_EQ(AskWad(Fresh(next++), "long.wad"), 0u) << "a fresh address leaves the reserve";
    // Those that asked before (with credit of their own) draw the reserve.
    int asked_again = 0;
    for (uint8_t i = 0; i < 10; ++i) asked_again += AskWad(Remote(50 + i), "long.wad") != 0;
    EXPECT_EQ(asked_again, static_cast<int>(level / reply));
    // The rate refills the cap; a whole second of it, no more.
    fake::AdvanceClock(kSecond);
    size_t bytes = 0;
    for (int i = 0; i < 1000; ++i) bytes += AskWad(Fresh(next++), "long.wad");
    EXPECT_LE(static_cast<int64_t>(bytes), kSharedMinRate);
    EXPECT_GE(static_cast<int64_t>(bytes), kSharedMinRate - reserve - reply - depth % reply);
}

TEST_F(Budget, StrangersTogetherGetBackAtMostThreeTimesWhatTheySentPlusTheUnearned) {
    // One request from each of ever new addresses, at rates from slow to a
    // flood, for 20 s: everything they are sent stays within three times
    // their bytes, one cap's depth and one largest answer every 10 s, and
    // within the cap.
    state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
    const Bytes request = WadRequestPacket(3, "long.wad");
    for (uint64_t every_ms : {0, 1, 10, 100}) {
        SCOPED_TRACE(every_ms);
        Reset();
        SetUp();
        state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
        const auto largest = static_cast<int64_t>(Largest());
        Con_SetVerbosity(-1);
        int64_t received = 0, sent = 0;
        uint64_t start = fake::Now();
        for (uint32_t i = 0; fake::Now() - start < 20 * kSecond; ++i) {
            sent += static_cast<int64_t>(BytesOf(DeliverFrom(request, Fresh(i))));
            received += static_cast<int64_t>(request.size());
            if (every_ms == 0 ? i % 10 == 9 : true)
                fake::AdvanceClock(every_ms == 0 ? 1 : every_ms);
            int64_t seconds = static_cast<int64_t>(fake::Now() - start) / 1000;
            ASSERT_LE(sent, 3 * received + SharedDepth(Largest()) + largest * (seconds / 10 + 1));
            ASSERT_LE(sent, SharedDepth(Largest()) + SharedRate(Largest()) * (seconds + 1));
        }
        Con_SetVerbosity(0);
    }
}

TEST_F(Budget, AnHonestClientRepeatingItsJoinGetsInUnderAFloodFromFreshSources) {
    // Wad requests from a fresh address each, 10,000 a second, while a
    // client joins every 2 s from its own: its second try finds the reserve
    // the fresh ones may not take. The flood uses the rest of the cap.
    state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
    const Bytes request = WadRequestPacket(3, "long.wad");
    Con_SetVerbosity(-1);
    int64_t flood_bytes = 0;
    uint32_t fresh = 0;
    int tries = 0;
    bool joined = false;
    uint64_t start = fake::Now();
    // The flood has drained the cap to the reserve before the first try.
    for (uint64_t ms = 0; ms <= 11 * kSecond && !joined; ++ms) {
        for (int k = 0; k < 10; ++k)
            flood_bytes += static_cast<int64_t>(BytesOf(DeliverFrom(request, Fresh(fresh++))));
        if (ms % 2000 == 1000) {
            ++tries;
            joined = DeliverJoin(JoinPacket(), Remote(1)).size() == 2;
        }
        fake::AdvanceClock(1);
    }
    Con_SetVerbosity(0);
    EXPECT_TRUE(joined);
    EXPECT_LE(tries, 2);
    int64_t seconds = static_cast<int64_t>(fake::Now() - start) / 1000 + 1;
    EXPECT_GT(flood_bytes, SharedRate(Largest()) * (seconds - 1) / 2) << "the flood uses the rest";
}

// An address that asked in the last kAskedWithinMs counts as asking again
// even once the table has pushed it out, and so may draw the reserve; after
// that it is fresh again.
TEST_F(Budget, RecentAskersAreRememberedBeyondTheTable) {
    const int64_t reserve = kFreshReserveAnswers * static_cast<int64_t>(Largest());
    uint32_t next = 0;
    // The shared cap left at its reserve, with no time to refill it.
    auto at_reserve = [&] {
        state.budget.shared_rate = {reserve * 1000, fake::Now()};
        state.budget.shared_earned = {reserve * 1000, fake::Now()};
    };
    // As many new addresses as the table holds push every older one out.
    auto push_out = [&] {
        for (int i = 0; i < kBudgetAddresses; ++i) AskWad(Fresh(next++), "nope.wad");
    };
    EXPECT_EQ(AskWad(Remote(1)), 33u);
    push_out();
    at_reserve();
    EXPECT_EQ(AskWad(Fresh(next++)), 0u) << "a fresh address leaves the reserve";
    fake::AdvanceClock(kAskedWithinMs - 1);
    at_reserve();
    EXPECT_EQ(AskWad(Remote(1)), 33u) << "it asked before";
    fake::AdvanceClock(kAskedWithinMs);
    push_out();
    at_reserve();
    EXPECT_EQ(AskWad(Remote(1)), 0u) << "fresh again";
}

TEST_F(Budget, LoopbackDrawsOnNoBudget) {
    // Nobody outside can send from 127.0.0.0/8 or ::1, nor aim it elsewhere.
    int answered = 0;
    for (int i = 0; i < 1000; ++i) answered += AskWad(IPv4Peer(0x7f000001u + (i % 3), 30000)) != 0;
    PeerAddress six;
    six.ip[15] = 1;
    six.port = 30000;
    for (int i = 0; i < 100; ++i) answered += AskWad(six) != 0;
    EXPECT_EQ(answered, 1100);
}

// A dual-stack socket takes IPv6 datagrams whose source is the v4-mapped
// ::ffff:127.0.0.1 from any interface; only the interface they arrived on
// shows a datagram to be this host's own. From outside they draw on the
// budget like any address, joins and wad requests alike.
TEST_F(Budget, ALoopbackSourceFromOutsideDrawsOnTheBudget) {
    const PeerAddress forged = IPv4Peer(0x7f000001u, 30000);
    for (const Bytes& request : {WadRequestPacket(3, "long.wad"), JoinPacket()}) {
        SCOPED_TRACE(TypeOf(request) == PKT_JOIN ? "joins" : "wad requests");
        for (bool outside : {true, false}) {
            Reset();
            // Answers far longer than the requests, so the budget shows.
            state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
            for (int i = 0; i < 8; ++i)
                state.settings.wads.push_back({std::string(100, static_cast<char>('a' + i)), {}});
            int answered = 0;
            for (int i = 0; i < 100; ++i)
                answered += !DeliverFrom(request, forged, outside).empty();
            if (outside) {
                EXPECT_GT(answered, 0);
                EXPECT_LT(answered, 20);
                EXPECT_EQ(state.loop.answers_held_back, static_cast<uint64_t>(100 - answered));
            } else {
                EXPECT_EQ(answered, 100) << "on the loopback interface it is this host's own";
            }
        }
    }
}

TEST_F(Budget, OldAddressesAreForgottenAndTheTableNeverGrows) {
    state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
    EXPECT_NE(AskWad(Remote(1), "long.wad"), 0u);
    EXPECT_EQ(AskWad(Remote(1), "long.wad"), 0u);
    // Silent for the forgetting time: it comes back with one answer's credit.
    fake::AdvanceClock(kForgetAfterMs);
    EXPECT_NE(AskWad(Remote(1), "long.wad"), 0u);
    EXPECT_EQ(AskWad(Remote(1), "long.wad"), 0u);
    // Far more addresses than the table holds, each asking in turn, with
    // room in the shared cap: every one is served its first answer, and the
    // table stays the size it was built.
    for (uint32_t i = 0; i < 4 * kBudgetAddresses; ++i) {
        fake::AdvanceClock(100);
        EXPECT_NE(AskWad(Fresh(i)), 0u) << i;
    }
    EXPECT_EQ(state.budget.entries.size(), static_cast<size_t>(kBudgetAddresses));
}

TEST_F(Budget, HeldBackAnswersAreReportedOncePerInterval) {
    state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
    StdoutCapture out(0);
    // Each address gets its one answer; the rest are held back.
    for (int i = 0; i < 50; ++i) AskWad(Remote(1), "long.wad");
    for (int i = 0; i < 20; ++i) AskWad(Remote(2), "long.wad");
    for (int i = 0; i < 20; ++i) AskWad(Remote6(3, 1), "long.wad");
    fake::AdvanceClock(kBudgetReportMs - 1);
    Pass();
    EXPECT_EQ(CountOf(out.Take(), "held back"), 0);
    StdoutCapture report(0);
    fake::AdvanceClock(1);
    Pass();
    Pass();
    // Each earns another answer every eight requests or so.
    uint64_t held = state.loop.answers_held_back;
    EXPECT_GT(held, 60u);
    EXPECT_EQ(CountOf(report.Take(), "... " + std::to_string(held) +
                                         " answers over the reply budget held back, to 3 "
                                         "addresses, in the last 10 s\n"),
              1);
}

TEST_F(Budget, TheLoopWakesForAReportThatFallsDue) {
    state.settings.wads.push_back({"long.wad", std::string(400, 'u')});
    AskWad(Remote(1), "long.wad");
    AskWad(Remote(1), "long.wad");
    StdoutCapture out(0);
    EXPECT_FALSE(RunLoopPass(state).end);  // nothing arrives: the wait ends at the report
    EXPECT_EQ(fake::LastAwaitMilliseconds(), kBudgetReportMs);
    EXPECT_EQ(CountOf(out.Take(), "1 answers over the reply budget held back, to 1 address,"), 1);
}

// What a rewind is charged: every packet the send phase sends until the
// client's send point is back where it was, each with room for a back-off.
TEST(ResendBytes, CountEveryPacketTheRewindMakes) {
    struct Case {
        const char* what;
        int64_t from, up_to;
        int extra, players;
        size_t bytes;
    } cases[] = {
        {"nothing to send again", 40, 40, 0, 2, 0},
        {"one tic of two players", 39, 40, 0, 2, 9 + 19 + 8},
        {"a whole packet and one more tic", 0, 129, 0, 4, (9 + 128 * 37 + 8) + (9 + 37 + 8)},
        {"extra tics repeat before the start", 10, 12, 2, 1, 9 + 4 * 10 + 8},
        {"extra tics never start below 0", 1, 3, 5, 1, 9 + 3 * 10 + 8},
        // With 127 extra tics each packet of 128 tics moves on by one.
        {"-x 127: a full packet a tic", 200, 203, 127, 4, 3 * (9 + 128 * 37 + 8)},
        {"from below 0", -50, 2, 0, 1, 9 + 2 * 10 + 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResendBytes(c.from, c.up_to, c.extra, c.players), c.bytes) << c.what;
}

// Lines that any sender can cause at will: a burst, then a few a second,
// and one report per interval of what was held back.
TEST_F(Budget, LinesAnySenderCanCauseAreRateLimited) {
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
        Reset();
        SetUp();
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
