// Quits and misc relays on the built server: pulling out before the game,
// relays byte for byte, senders that are not listened to, the end of a game,
// and many addresses coming and going before a game.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/barrier.h"
#include "tests/support/game_start.h"

namespace {

// Everything queued on the client now, after a barrier.
std::vector<Bytes> Queued(TestClient& client) {
    std::vector<Bytes> out;
    for (std::optional<Bytes> p = client.Poll(); p && out.size() < 1000; p = client.Poll())
        out.push_back(*p);
    return out;
}

TEST(QuitsE2E, PullOutBeforeTheGameIsRelayedToTheOthers) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "3"}));
    TestClient a(server.port()), b(server.port()), c(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a), 0);
    ASSERT_EQ(JoinAndTakeSetup(b), 1);
    ASSERT_EQ(JoinAndTakeSetup(c), 2);

    Bytes quit = QuitPacket(0, 2);
    c.Send(quit);
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "player 2 pulls out"));
    EXPECT_EQ(a.ReceiveType(PKT_QUIT), quit);
    EXPECT_EQ(b.ReceiveType(PKT_QUIT), quit);
    ASSERT_TRUE(Barrier(server, c));
    EXPECT_TRUE(Queued(c).empty());  // its slot is free: it hears nothing more

    // The freed slot is open to a newcomer.
    TestClient d(server.port());
    EXPECT_EQ(JoinAndTakeSetup(d), 2);
}

TEST(QuitsE2E, MiscIsRelayedByteForByteToEveryoneIncludingTheSender) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-v", "-v", "-v"}));
    TestClient a(server.port()), b(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a), 0);
    ASSERT_EQ(JoinAndTakeSetup(b), 1);

    Bytes rest(30);
    for (size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<uint8_t>(0x80 + 13 * i);
    Bytes misc = MiscPacket(0, rest);
    misc[OFS_RESERVED1] = 0x7f;
    PutI32(misc, OFS_TIC, -123456);
    misc = Seal(misc);
    ASSERT_EQ(misc.size(), 40u);

    a.Send(misc);
    EXPECT_EQ(a.ReceiveType(PKT_MISC), misc);
    EXPECT_EQ(b.ReceiveType(PKT_MISC), misc);
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "misc from 0"));
}

TEST(QuitsE2E, QuitsAndMiscFromTheWrongSenderAreIgnored) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-v"}));
    TestClient a(server.port()), b(server.port()), stranger(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a), 0);  // channel 0, like every never-joined slot
    ASSERT_EQ(JoinAndTakeSetup(b), 1);

    b.Send(MiscPacket(0, {1, 2, 3}));
    b.Send(QuitPacket(0, 0));
    stranger.Send(MiscPacket(1));
    stranger.Send(QuitPacket(0, 1));
    a.Send(MiscPacket(2, {4, 5}));  // a never-joined slot is nobody's
    a.Send(MiscPacket(9));
    a.Send(QuitPacket(0, 9));
    ASSERT_TRUE(Barrier(server, a));
    for (TestClient* c : {&a, &b, &stranger}) EXPECT_TRUE(Queued(*c).empty());
    for (const std::string& line : server.Lines(Stream::Out))
        EXPECT_EQ(line.find("pulls out"), std::string::npos) << line;

    // A quit naming that free slot from its channel changes nothing but is
    // passed on; both players are still there to hear it.
    Bytes free_quit = QuitPacket(0, 2);
    a.Send(free_quit);
    EXPECT_EQ(a.ReceiveType(PKT_QUIT), free_quit);
    EXPECT_EQ(b.ReceiveType(PKT_QUIT), free_quit);
    ASSERT_TRUE(Barrier(server, a));
    for (const std::string& line : server.Lines(Stream::Out))
        EXPECT_EQ(line.find("pulls out"), std::string::npos) << line;
}

TEST(QuitsE2E, TwoPlayerGameEndsWhenTheLastPlayerQuits) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-v"}));
    TestClient a(server.port()), b(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a), 0);
    ASSERT_EQ(JoinAndTakeSetup(b), 1);
    ASSERT_TRUE(RunHandshake(server, {&a, &b}, {0, 1}));

    Bytes quit = QuitPacket(500, 1);
    b.Send(quit);
    EXPECT_EQ(server.WaitForLine(Stream::Out, "quits at"), "1 quits at 500 (1 left)");
    EXPECT_EQ(a.ReceiveType(PKT_QUIT), quit);
    EXPECT_EQ(b.ReceiveType(PKT_QUIT), quit);

    a.Send(QuitPacket(600, 0));
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "0 quits at 600 (0 left)"));
    const Bytes shutdown = Seal({0, PKT_SHUTDOWN, 0, 0, 0, 0, 0, 0});
    for (TestClient* c : {&a, &b}) {
        // The last quit is not passed on: the notice is the next of the two.
        std::optional<Bytes> next = c->ReceiveMatching(
            [](const Bytes& p) { return TypeOf(p) == PKT_QUIT || TypeOf(p) == PKT_SHUTDOWN; });
        EXPECT_EQ(next, shutdown);
        for (const Bytes& p : Queued(*c)) EXPECT_NE(TypeOf(p), PKT_QUIT);
    }
}

TEST(QuitsE2E, FortyAddressesComeAndGoThenAGameStarts) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    const std::regex join_line(R"(Join by 127\.0\.0\.1:\d+ \(channel (\d+)\) as player (\d))");
    auto join_channel = [&]() -> int {
        std::optional<std::string> line = server.WaitForLine(Stream::Out, "Join by");
        std::smatch m;
        if (!line || !std::regex_match(*line, m, join_line)) return -1;
        return std::stoi(m[1]);
    };

    std::vector<TestClient> visitors;  // kept open so every address stays distinct
    for (int i = 0; i < 40; ++i) {
        visitors.emplace_back(server.port());
        TestClient& v = visitors.back();
        ASSERT_EQ(JoinAndTakeSetup(v), 0) << "visitor " << i;
        int channel = join_channel();
        EXPECT_GE(channel, 0) << "visitor " << i;
        EXPECT_LT(channel, 32) << "visitor " << i;
        v.Send(QuitPacket(0, 0));  // heard only when its channel is its own
        ASSERT_TRUE(server.WaitForLine(Stream::Out, "player 0 pulls out")) << "visitor " << i;
    }

    TestClient a(server.port()), b(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a), 0);
    int channel_a = join_channel();
    ASSERT_EQ(JoinAndTakeSetup(b), 1);
    int channel_b = join_channel();
    EXPECT_NE(channel_a, channel_b);
    ASSERT_TRUE(RunHandshake(server, {&a, &b}, {0, 1}));
    const Bytes go = Seal({0, PKT_GO, 0, 0, 0, 0, 0, 0});
    for (TestClient* c : {&a, &b}) EXPECT_EQ(c->ReceiveType(PKT_GO), go);
    ASSERT_TRUE(Barrier(server, a));
    for (TestClient& v : visitors) EXPECT_TRUE(Queued(v).empty());
}

}  // namespace
