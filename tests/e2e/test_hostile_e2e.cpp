// Hostile conditions on the server binary: signals at random moments of a
// running server, and hundreds of distinct addresses over the life of one
// process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/barrier.h"
#include "tests/support/game_start.h"
#include "client/packets.h"
#include "tests/support/server_process.h"
#include "client/test_client.h"

namespace {

// The seed of the random moments: LUMDRA_SIGNAL_SEED replays a run.
uint64_t SignalSeed() {
    if (const char* text = std::getenv("LUMDRA_SIGNAL_SEED"))
        return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

enum class Moment { Wait, Pauses, Drain, Game };

const char* NameOf(Moment m) {
    switch (m) {
        case Moment::Wait: return "in the wait";
        case Moment::Pauses: return "in the 10 ms pauses between setup sends";
        case Moment::Drain: return "in the drain";
        case Moment::Game: return "in a running game";
    }
    return "";
}

// Every way a signal ends the server: the message, PKT_SHUTDOWN to each
// client holding a slot, status 1.
void ExpectSignalExit(ServerProcess& server, int signo, const std::vector<TestClient*>& holders) {
    ASSERT_EQ(server.WaitExit(10s), 1);
    std::string expected = "Received signal: signal " + std::to_string(signo);
    int seen = 0;
    for (const std::string& line : server.Lines(Stream::Out)) seen += line == expected;
    EXPECT_EQ(seen, 1) << server.Text(Stream::Out);
    for (TestClient* c : holders) {
        std::optional<Bytes> notice = c->ReceiveType(PKT_SHUTDOWN, 5s);
        ASSERT_TRUE(notice.has_value()) << "no PKT_SHUTDOWN at client " << c->local_port();
        EXPECT_EQ(notice->size(), kHeaderLength);
        EXPECT_EQ(TicOf(*notice), 0);
        EXPECT_TRUE(ChecksumOk(*notice));
    }
}

void SignalAt(Moment moment, int signo, std::mt19937_64& random) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "2"}));
    TestClient a(server.port()), b(server.port());
    ASSERT_EQ(JoinAndTakeSetup(a, 0), 0);
    ASSERT_EQ(JoinAndTakeSetup(b, 1), 1);
    std::vector<TestClient*> holders{&a, &b};
    auto pick = [&](int hi) { return static_cast<int>(random() % static_cast<uint64_t>(hi + 1)); };

    switch (moment) {
        case Moment::Wait:
            ASSERT_TRUE(Barrier(server, a));
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
            server.Signal(signo);
            break;
        case Moment::Pauses:
            // Each retried join is answered twice, 10 ms apart: 300 ms of
            // pauses in a row.
            for (int i = 0; i < 30; ++i) a.Send(JoinPacket(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(250)));
            server.Signal(signo);
            break;
        case Moment::Drain: {
            // A stream of misc packets, each relayed to both; the signal
            // comes in the middle of it.
            int at = pick(1500);
            for (int i = 0; i < 2000; ++i) {
                if (i == at) server.Signal(signo);
                a.Send(MiscPacket(0, Bytes(40, static_cast<uint8_t>(i))));
            }
            break;
        }
        case Moment::Game: {
            ASSERT_TRUE(RunHandshake(server, {&a, &b}, {0, 1}));
            int at = pick(300);
            for (int32_t t = 0; t < at + 30; ++t) {
                if (t == at) server.Signal(signo);
                a.Send(ClientTicsPacket(t, 0, {CommandFor(0, t)}));
                b.Send(ClientTicsPacket(t, 1, {CommandFor(1, t)}));
                if (t % 16 == 0) std::this_thread::sleep_for(1ms);
            }
            break;
        }
    }
    ExpectSignalExit(server, signo, holders);
}

TEST(HostileE2E, SignalsAtRandomMomentsAlwaysEndTheSameWay) {
    uint64_t seed = SignalSeed();
    std::cout << "signal moments seed " << seed << " (LUMDRA_SIGNAL_SEED replays it)\n";
    RecordProperty("signal_seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 2; ++round)
        for (Moment m : {Moment::Wait, Moment::Pauses, Moment::Drain, Moment::Game})
            for (int signo : {SIGINT, SIGTERM}) {
                SCOPED_TRACE(std::string(NameOf(m)) + ", signal " + std::to_string(signo) +
                             ", seed " + std::to_string(seed));
                SignalAt(m, signo, random);
                if (HasFatalFailure()) return;
            }
}

// Hundreds of distinct addresses join and pull out in turn while one player
// keeps its slot throughout: every join is answered, the long-lived player
// is still recognised by its channel, an unbound sender never counts as a
// slot, and a normal game follows.
TEST(HostileE2E, HundredsOfAddressesJoiningInTurnNeverBreakJoins) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "2"}));
    TestClient keeper(server.port());
    ASSERT_EQ(JoinAndTakeSetup(keeper, 1), 1);
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "as player 1"));

    constexpr int kAddresses = 300;
    for (int i = 0; i < kAddresses; ++i) {
        SCOPED_TRACE("address " + std::to_string(i));
        TestClient visitor(server.port());
        ASSERT_EQ(JoinAndTakeSetup(visitor), 0);
        std::optional<std::string> line = server.WaitForLine(Stream::Out, "as player 0");
        ASSERT_TRUE(line.has_value());
        int channel = -1;
        ASSERT_EQ(std::sscanf(line->c_str(), "Join by %*s (channel %d)", &channel), 1) << *line;
        EXPECT_GE(channel, 0);
        EXPECT_LT(channel, 32);
        visitor.Send(QuitPacket(0, 0));
        ASSERT_TRUE(server.WaitForLine(Stream::Out, "player 0 pulls out"));
        // The pull-out is relayed to the one left: the keeper.
        std::optional<Bytes> relayed = keeper.ReceiveType(PKT_QUIT);
        ASSERT_TRUE(relayed.has_value());
    }

    // The keeper's own packets still count as slot 1's: its misc comes back.
    keeper.Send(MiscPacket(1, {7, 7, 7}));
    std::optional<Bytes> own = keeper.ReceiveType(PKT_MISC);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, MiscPacket(1, {7, 7, 7}));

    // A sender that never joined cannot act as the keeper, nor as a free
    // slot.
    TestClient stranger(server.port());
    stranger.Send(MiscPacket(1, {9}));
    stranger.Send(MiscPacket(0, {9}));
    stranger.Send(GoPacket(1));
    stranger.Send(ClientTicsPacket(0, 1, {CommandFor(1, 0)}));
    stranger.Send(QuitPacket(0, 1));
    ASSERT_TRUE(Barrier(server, keeper));
    EXPECT_FALSE(keeper.Poll().has_value());
    EXPECT_FALSE(stranger.Poll().has_value());

    // A normal game: a new player in slot 0 and the keeper.
    TestClient player(server.port());
    ASSERT_EQ(JoinAndTakeSetup(player, 0), 0);
    ASSERT_TRUE(RunHandshake(server, {&player, &keeper}, {0, 1}));
    constexpr int32_t kTics = 40;
    for (int32_t t = 0; t < kTics; ++t) {
        player.Send(ClientTicsPacket(t, 0, {CommandFor(0, t)}));
        keeper.Send(ClientTicsPacket(t, 1, {CommandFor(1, t)}));
    }
    for (TestClient* c : {&player, &keeper}) {
        std::vector<bool> seen(kTics, false);
        int have = 0;
        for (int i = 0; i < 400 && have < kTics; ++i) {
            std::optional<Bytes> p = c->ReceiveType(PKT_SERVER_TICS);
            ASSERT_TRUE(p.has_value()) << "only " << have << " tics arrived";
            std::optional<ServerTics> tics = ParseServerTics(*p);
            ASSERT_TRUE(tics.has_value());
            for (size_t k = 0; k < tics->tics.size(); ++k) {
                int32_t t = tics->first_tic + static_cast<int32_t>(k);
                const std::vector<ServerTicEntry>& g = tics->tics[k];
                ASSERT_EQ(g.size(), 2u);
                EXPECT_EQ(g[0].command, CommandFor(0, t));
                EXPECT_EQ(g[1].command, CommandFor(1, t));
                if (t < kTics && !seen[t]) {
                    seen[t] = true;
                    ++have;
                }
            }
        }
        EXPECT_EQ(have, kTics);
    }
    player.Send(QuitPacket(kTics, 0));
    keeper.Send(QuitPacket(kTics, 1));
    EXPECT_EQ(server.WaitExit(10s), 0);
    EXPECT_TRUE(player.ReceiveType(PKT_SHUTDOWN).has_value());
    EXPECT_TRUE(keeper.ReceiveType(PKT_SHUTDOWN).has_value());
}

}  // namespace
