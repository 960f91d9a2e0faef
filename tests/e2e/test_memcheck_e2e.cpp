// The server binary under valgrind's memcheck: a whole game (settings from
// the command line and a configuration file, wad requests, misc relays, a
// resend, tics, quits) and a signal ending a game must run without a single
// memory error and without leaking memory of the server's own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/game_start.h"
#include "client/packets.h"
#include "tests/support/server_process.h"
#include "client/test_client.h"

namespace {

// Any error, or a leak that is definite or indirect, makes valgrind end
// with status 99 instead of the server's own.
std::vector<std::string> Memcheck() {
    return {LUMDRA_VALGRIND_PATH,
            "--tool=memcheck",
            "--leak-check=full",
            "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect",
            "--error-exitcode=99",
            "--track-origins=yes"};
}

// Valgrind slows start-up and every pass down; give it time.
constexpr auto kSlow = 60s;

// Returns the port it listens on, or 0 when it did not come up.
int StartUnderMemcheck(ServerProcess& server, std::vector<std::string> args) {
    server.RunUnder(Memcheck());
    int port = FreeUdpPort();
    std::vector<std::string> all{"-p", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    if (!server.Start(all)) return 0;
    return server.WaitForLine(Stream::Out, "Listening on port", kSlow) ? port : 0;
}

// Joins a to slot 0 and b to slot 1 and runs the handshake, at valgrind's pace.
bool StartTwoPlayerGame(ServerProcess& server, TestClient& a, TestClient& b) {
    a.Send(JoinPacket(0));
    if (!a.ReceiveType(PKT_SETUP, kSlow)) return false;
    b.Send(JoinPacket(1));
    if (!b.ReceiveType(PKT_SETUP, kSlow)) return false;
    a.Send(GoPacket(0));
    b.Send(GoPacket(1));
    if (!server.WaitForLine(Stream::Out, "All players ready", kSlow)) return false;
    a.Send(GoPacket(0));
    b.Send(GoPacket(1));
    return server.WaitForLine(Stream::Out, "beginning game", kSlow).has_value();
}

// Takes PKT_SERVER_TICS until every tic below `upto` has come; checks each
// carries both players' commands.
void ReceiveTics(TestClient& client, int32_t upto) {
    std::vector<bool> seen(static_cast<size_t>(upto), false);
    int32_t have = 0;
    for (int i = 0; i < 4 * upto && have < upto; ++i) {
        std::optional<Bytes> p = client.ReceiveType(PKT_SERVER_TICS, kSlow);
        ASSERT_TRUE(p.has_value()) << "only " << have << " tics arrived";
        std::optional<ServerTics> tics = ParseServerTics(*p);
        ASSERT_TRUE(tics.has_value());
        for (size_t k = 0; k < tics->tics.size(); ++k) {
            int32_t t = tics->first_tic + static_cast<int32_t>(k);
            ASSERT_EQ(tics->tics[k].size(), 2u);
            EXPECT_EQ(tics->tics[k][0].command, CommandFor(0, t));
            EXPECT_EQ(tics->tics[k][1].command, CommandFor(1, t));
            if (t < upto && !seen[static_cast<size_t>(t)]) {
                seen[static_cast<size_t>(t)] = true;
                ++have;
            }
        }
    }
    EXPECT_EQ(have, upto);
}

TEST(MemcheckE2E, AWholeGameHasNoMemoryErrorsAndNoLeaks) {
    std::string config = testing::TempDir() + "lumdra_memcheck.cfg";
    {
        std::ofstream f(config);
        f << "comp_telefrag 1\ndefault_skill 4\ndefault_compatibility_level -1\nunknown 3\n";
    }
    ServerProcess server;
    int port = StartUnderMemcheck(server, {"-v", "-c", config, "-x", "1", "-w",
                                           "maps.wad,mirror/maps.zip", "-w", "extra.wad"});
    ASSERT_NE(port, 0) << server.Text(Stream::Err);
    TestClient asker(port), a(port), b(port);

    asker.Send(WadRequestPacket(2, "MAPS.WAD"));
    EXPECT_TRUE(asker.ReceiveType(PKT_WAD, kSlow).has_value());
    asker.Send(WadRequestPacket(2, "extra.wad"));
    EXPECT_TRUE(asker.ReceiveType(PKT_WAD, kSlow).has_value());

    ASSERT_TRUE(StartTwoPlayerGame(server, a, b));

    constexpr int32_t kTics = 120;
    a.Send(MiscPacket(0, Bytes(30, 1)));
    for (int32_t t = 0; t < kTics; t += 4) {
        std::vector<TicCommand> ca, cb;
        for (int32_t k = t; k < t + 4; ++k) {
            ca.push_back(CommandFor(0, k));
            cb.push_back(CommandFor(1, k));
        }
        a.Send(ClientTicsPacket(t, 0, ca));
        b.Send(ClientTicsPacket(t, 1, cb));
        if (t == 40) {
            a.Send(ClientTicsPacket(t + 20, 0, {CommandFor(0, t + 20)}));  // a gap: resend asked
            b.Send(ResendPacket(0, 1));
        }
    }
    ReceiveTics(a, kTics);
    ReceiveTics(b, kTics);
    a.Send(QuitPacket(kTics, 0));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "quits at", kSlow));
    b.Send(QuitPacket(kTics, 1));

    std::optional<int> status = server.WaitExit(kSlow);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << server.Text(Stream::Err);
    EXPECT_NE(server.Text(Stream::Err).find("ERROR SUMMARY: 0 errors"), std::string::npos)
        << server.Text(Stream::Err);
    EXPECT_TRUE(a.ReceiveType(PKT_SHUTDOWN, kSlow).has_value());
    EXPECT_TRUE(b.ReceiveType(PKT_SHUTDOWN, kSlow).has_value());
    std::remove(config.c_str());
}

TEST(MemcheckE2E, ASignalDuringAGameHasNoMemoryErrorsAndNoLeaks) {
    ServerProcess server;
    int port = StartUnderMemcheck(server, {});
    ASSERT_NE(port, 0) << server.Text(Stream::Err);
    TestClient a(port), b(port);
    ASSERT_TRUE(StartTwoPlayerGame(server, a, b));
    for (int32_t t = 0; t < 20; ++t) {
        a.Send(ClientTicsPacket(t, 0, {CommandFor(0, t)}));
        b.Send(ClientTicsPacket(t, 1, {CommandFor(1, t)}));
    }
    ReceiveTics(a, 20);
    server.Signal(SIGTERM);
    std::optional<int> status = server.WaitExit(kSlow);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << server.Text(Stream::Err);
    EXPECT_NE(server.Text(Stream::Err).find("ERROR SUMMARY: 0 errors"), std::string::npos)
        << server.Text(Stream::Err);
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "Received signal: signal 15", kSlow));
    EXPECT_TRUE(a.ReceiveType(PKT_SHUTDOWN, kSlow).has_value());
    EXPECT_TRUE(b.ReceiveType(PKT_SHUTDOWN, kSlow).has_value());
}

}  // namespace
