// The readiness handshake on the built server: two players say ready, confirm
// inside the window, and every joined client hears the start twice.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/barrier.h"
#include "tests/support/game_start.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(HandshakeE2E, TwoPlayersStartAndEachHearsGoTwiceWhileAStrangerBeyondTheCountIsRefused) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    TestClient a(server.port()), b(server.port()), stranger(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a), 0);
    ASSERT_EQ(JoinAndTakeSetup(b), 1);
    // Slot 3 can never take part in a two-player game: the game is full.
    stranger.Send(JoinPacket(3));
    ASSERT_TRUE(Barrier(server, stranger));
    EXPECT_FALSE(stranger.Poll());

    a.Send(GoPacket(0));
    b.Send(GoPacket(1));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "All players ready, now confirming."));
    // The second start signal follows a pause, so it cannot arrive sooner
    // than that after the confirmations left.
    auto sent_at = Clock::now();
    stranger.Send(GoPacket(3));
    a.Send(GoPacket(0));
    b.Send(GoPacket(1));
    std::optional<Bytes> first = a.ReceiveType(PKT_GO);
    std::optional<Bytes> second = a.ReceiveType(PKT_GO);
    auto second_at = Clock::now();
    ASSERT_TRUE(first && second);
    EXPECT_GE(second_at - sent_at, std::chrono::milliseconds(9));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "All players joined, beginning game."));

    const Bytes go = Seal({0, PKT_GO, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(*first, go);
    EXPECT_EQ(*second, go);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(b.ReceiveType(PKT_GO), go);

    // Exactly two each: a GO during the game starts nothing again.
    a.Send(GoPacket(0));
    ASSERT_TRUE(Barrier(server, a));
    for (TestClient* c : {&a, &b, &stranger})
        for (std::optional<Bytes> p = c->Poll(); p; p = c->Poll()) EXPECT_NE(TypeOf(*p), PKT_GO);
    int starts = 0;
    for (const std::string& line : server.Lines(Stream::Out))
        starts += line == "All players joined, beginning game.";
    EXPECT_EQ(starts, 1);
}

}  // namespace
