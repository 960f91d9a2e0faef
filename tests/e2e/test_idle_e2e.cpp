// The idle limit (-T) on the built server: a client that falls silent in a
// running game is dropped at its limit while the other plays on, and with no
// traffic at all the server still notices, and ends once nobody is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/support/game_start.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<TicCommand> Commands(int slot, int32_t first, int32_t end) {
    std::vector<TicCommand> out;
    for (int32_t t = first; t < end; ++t) out.push_back(CommandFor(slot, t));
    return out;
}

TEST(IdleE2E, ASilentPlayerIsDroppedAtTheLimitAndTheOtherPlaysOn) {
    struct Case {
        std::vector<std::string> args;
        bool times_out;
    } cases[] = {{{"-T", "2"}, true}, {{}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.times_out ? "-T 2" : "no -T");
        ServerProcess server;
        ASSERT_TRUE(server.StartOnFreePort(c.args));
        TestClient a(server.port()), b(server.port());
        ASSERT_EQ(JoinAndTakeSetup(a), 0);
        ASSERT_EQ(JoinAndTakeSetup(b), 1);
        ASSERT_TRUE(RunHandshake(server, {&a, &b}, {0, 1}));

        a.Send(ClientTicsPacket(0, 0, Commands(0, 0, 5)));
        Clock::time_point b_last = Clock::now();  // b says nothing after this
        b.Send(ClientTicsPacket(0, 1, Commands(1, 0, 5)));

        // a goes on delivering a tic every 50 ms and reads what it is sent,
        // until the relayed quit comes (or, without -T, for 3.5 s).
        int32_t next_tic = 5;
        Clock::time_point next_send = Clock::now();
        Clock::time_point give_up = b_last + (c.times_out ? 8s : 3500ms);
        std::optional<Bytes> quit;
        Clock::time_point quit_at{};
        for (int i = 0; i < 100000 && !quit && Clock::now() < give_up; ++i) {
            if (Clock::now() >= next_send) {
                a.Send(ClientTicsPacket(next_tic, 0, Commands(0, next_tic, next_tic + 1)));
                ++next_tic;
                next_send += 50ms;
            }
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_send - Clock::now());
            std::optional<Bytes> p = a.Receive(std::max(wait, std::chrono::milliseconds(1)));
            if (p && TypeOf(*p) == PKT_QUIT) {
                quit_at = Clock::now();
                quit = p;
            }
        }
        if (!c.times_out) {
            EXPECT_FALSE(quit);
            EXPECT_TRUE(server.running());
            continue;
        }

        ASSERT_TRUE(quit) << "no PKT_QUIT within 8 s";
        // Built as b's client would have: its next expected tic and its slot.
        EXPECT_EQ(*quit, QuitPacket(5, 1));
        auto elapsed = quit_at - b_last;
        EXPECT_GE(elapsed, 2000ms);
        EXPECT_LE(elapsed, 3500ms);
        EXPECT_EQ(server.WaitForLine(Stream::Out, "timed out"),
                  "Player 1 timed out at tic 5 (1 left)");

        // a keeps being sent its own tics, now without b.
        int32_t upto = next_tic + 10;
        a.Send(ClientTicsPacket(next_tic, 0, Commands(0, next_tic, upto)));
        int32_t seen_to = 0;
        for (int i = 0; i < 1000 && seen_to < upto; ++i) {
            std::optional<Bytes> p = a.ReceiveType(PKT_SERVER_TICS);
            ASSERT_TRUE(p) << "tics stopped at " << seen_to;
            std::optional<ServerTics> tics = ParseServerTics(*p);
            ASSERT_TRUE(tics);
            for (size_t k = 0; k < tics->tics.size(); ++k) {
                int32_t t = tics->first_tic + static_cast<int32_t>(k);
                const std::vector<ServerTicEntry>& group = tics->tics[k];
                ASSERT_EQ(group.size(), t < 5 ? 2u : 1u) << "tic " << t;
                EXPECT_EQ(group[0].slot, 0);
                EXPECT_EQ(group[0].command, CommandFor(0, t));
                seen_to = std::max(seen_to, t + 1);
            }
        }

        // Its own quit ends the server, with the shutdown notice.
        a.Send(QuitPacket(upto, 0));
        EXPECT_EQ(server.WaitExit(), 0);
        EXPECT_TRUE(a.ReceiveType(PKT_SHUTDOWN));
    }
}

TEST(IdleE2E, WithNoTrafficAtAllEveryoneIsDroppedInTurnAndTheServerEnds) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "3", "-T", "2"}));
    TestClient a(server.port()), b(server.port()), c(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a), 0);
    ASSERT_EQ(JoinAndTakeSetup(b), 1);
    ASSERT_EQ(JoinAndTakeSetup(c), 2);
    ASSERT_TRUE(RunHandshake(server, {&a, &b, &c}, {0, 1, 2}));
    // b never sends a tic; a and c send ten each, then nothing more.
    Clock::time_point last_datagram = Clock::now();
    a.Send(ClientTicsPacket(0, 0, Commands(0, 0, 10)));
    c.Send(ClientTicsPacket(0, 2, Commands(2, 0, 10)));

    for (TestClient* client : {&a, &c})
        EXPECT_EQ(client->ReceiveType(PKT_QUIT, 10s), QuitPacket(0, 1));
    EXPECT_EQ(server.WaitForLine(Stream::Out, "timed out"), "Player 1 timed out at tic 0 (2 left)");
    EXPECT_EQ(server.WaitForLine(Stream::Out, "timed out"),
              "Player 0 timed out at tic 10 (1 left)");
    EXPECT_EQ(server.WaitForLine(Stream::Out, "timed out"),
              "Player 2 timed out at tic 10 (0 left)");
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_GE(Clock::now() - last_datagram, 2000ms);
    for (TestClient* client : {&a, &c}) {
        // Slot 0's departure is relayed; the last one's is not.
        EXPECT_EQ(client->ReceiveType(PKT_QUIT), QuitPacket(10, 0));
        std::optional<Bytes> next = client->ReceiveMatching(
            [](const Bytes& p) { return TypeOf(p) == PKT_QUIT || TypeOf(p) == PKT_SHUTDOWN; });
        ASSERT_TRUE(next);
        EXPECT_EQ(TypeOf(*next), PKT_SHUTDOWN);
    }
}

}  // namespace
