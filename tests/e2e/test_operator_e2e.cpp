// What an operator sees of the server binary: help and version, error
// priorities when standard error is the journal, the end-of-game line, and
// every stopping signal ending a game with PKT_SHUTDOWN.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>

#include "client/packets.h"
#include "client/sim_client.h"
#include "client/test_client.h"
#include "tests/support/barrier.h"
#include "tests/support/game_start.h"
#include "tests/support/server_process.h"
#include "tests/support/udp_socket.h"

namespace {

// A UDP socket that holds a loopback port, so a server that tried to open
// it would fail.
struct HeldPort {
    HeldPort() { fd = OpenUdpSocket(INADDR_ANY, &port); }
    ~HeldPort() { close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(OperatorE2E, HelpAndVersionPrintAndExitBeforeOpeningAnything) {
    HeldPort held;
    const std::string busy = std::to_string(held.port);
    struct Case {
        std::vector<std::string> args;
        bool help;
    };
    for (const Case& c : {Case{{"-h"}, true}, Case{{"--help"}, true}, Case{{"-v", "-h"}, true},
                          Case{{"-V"}, false}, Case{{"--version"}, false}, Case{{"-dV"}, false}}) {
        std::vector<std::string> args{"-p", busy};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        ServerProcess server;
        ASSERT_TRUE(server.Start(args));
        // The port is held, so a server that went on to open it would end 255.
        EXPECT_EQ(server.WaitExit(10s), 0);
        std::string out = server.Text(Stream::Out);
        if (c.help) {
            EXPECT_EQ(out.rfind("Usage: lumdra_server [options]\n", 0), 0u) << out;
            for (const char* option : {"-N players", "-p port", "-x tics", "-T seconds", "-c file",
                                       "-w name[,url]", "-h, --help", "-V, --version"})
                EXPECT_NE(out.find(option), std::string::npos) << option;
        } else {
            EXPECT_EQ(out, "lumdra_server " LUMDRA_VERSION "\n");
        }
        EXPECT_EQ(server.Text(Stream::Err), "");
    }
}

TEST(OperatorE2E, ErrorPrioritiesOnlyWhenStandardErrorIsTheJournal) {
    struct Case {
        const char* what;
        bool journal;
        std::optional<std::string> journal_stream;  // when not the real one
        const char* error_prefix;
        const char* status_prefix;
    };
    for (const Case& c : {Case{"the journal", true, std::nullopt, "<3>", "<6>"},
                          Case{"another stream named", false, "1:1", "", ""},
                          Case{"garbage named", false, "journal", "", ""},
                          Case{"nothing named", false, std::nullopt, "", ""}}) {
        SCOPED_TRACE(c.what);
        // A start-up error: the whole of stderr is its one line.
        ServerProcess failing;
        failing.StderrAsJournal(c.journal);
        failing.SetEnvironment("JOURNAL_STREAM", c.journal_stream);
        ASSERT_TRUE(failing.Start({"-N", "9"}));
        EXPECT_EQ(failing.WaitExit(10s), 255);
        EXPECT_EQ(failing.Text(Stream::Err),
                  std::string(c.error_prefix) +
                      "lumdra_server: -N 9: the player count must be 1 to 4\n");

        // A running server: the status line is not an error, and standard
        // output carries no prefix at all.
        ServerProcess server;
        server.StderrAsJournal(c.journal);
        server.SetEnvironment("JOURNAL_STREAM", c.journal_stream);
        ASSERT_TRUE(server.StartOnFreePort({"-q"}));
        TestClient client(server.port());
        client.Send(MakePacket(kBarrierType, 0));
        ASSERT_TRUE(server.WaitForLine(Stream::Err, "Player states: [    ]"));
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(10s), 1);
        std::vector<std::string> err = server.Lines(Stream::Err);
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[0], std::string(c.error_prefix) + "lumdra_server: illegal option -- q");
        EXPECT_EQ(err[1], std::string(c.status_prefix) + "Player states: [    ]");
        EXPECT_EQ(server.Lines(Stream::Out).front().rfind("Listening on port ", 0), 0u);
    }
}

// A player timed out or dropped is a line for the operator to look at: in
// the journal it is a warning; on a terminal or a pipe its bytes are as
// they always were, and the lines around it carry no prefix.
TEST(OperatorE2E, TimeOutsAndDropsAreWarningsOnlyWhenStdoutIsTheJournal) {
    struct Case {
        const char* what;
        bool journal;
        const char* prefix;
    };
    for (const Case& c : {Case{"the journal", true, "<4>"}, Case{"a plain pipe", false, ""}}) {
        SCOPED_TRACE(c.what);
        // A joined slot silent for the idle limit before the game.
        ServerProcess lobby;
        lobby.StdoutAsJournal(c.journal);
        ASSERT_TRUE(lobby.StartOnFreePort({"-T", "1"}));
        TestClient silent(lobby.port());
        ASSERT_EQ(JoinAndTakeSetup(silent), 0);
        ASSERT_TRUE(lobby.WaitForLine(Stream::Out, "timed out before the game", 10s));
        lobby.Signal(SIGTERM);
        EXPECT_EQ(lobby.WaitExit(10s), 1);
        std::vector<std::string> out = lobby.Lines(Stream::Out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front().rfind("Listening on port ", 0), 0u) << out.front();
        EXPECT_NE(std::find(out.begin(), out.end(),
                            std::string(c.prefix) + "Player 0 timed out before the game"),
                  out.end());
        EXPECT_EQ(out.back(), "Received signal: signal 15");

        // A ready player that never confirms in the window: the window runs
        // down on the other, confirmed player's datagrams.
        ServerProcess window;
        window.StdoutAsJournal(c.journal);
        ASSERT_TRUE(window.StartOnFreePort());
        TestClient a(window.port()), b(window.port());
        ASSERT_TRUE(OpenWindowForTwo(window, a, b));
        a.Send(GoPacket(0));  // a confirms, b never does
        // One datagram a pass: each is relayed to b before the next goes.
        // The window lasts its 100 passes and at least a second, so a keeps
        // talking until b is dropped (bounded in count and time).
        std::optional<std::string> dropped;
        auto give_up = std::chrono::steady_clock::now() + 30s;
        for (int i = 0; i < 1000000 && !dropped && std::chrono::steady_clock::now() < give_up;
             ++i) {
            a.Send(MiscPacket(0));
            if (!b.ReceiveType(PKT_MISC, 1s))
                dropped = window.WaitForLine(Stream::Out, "dropped", 10s);
        }
        ASSERT_TRUE(dropped);
        EXPECT_EQ(*dropped,
                  std::string(c.prefix) + "Player 1 dropped, no PKT_GO received in confirmation");
        window.Signal(SIGTERM);
        EXPECT_EQ(window.WaitExit(10s), 1);
    }
}

// The end-of-game line's fields.
const std::regex kGameOver(
    R"(Game over: (\d+)\.\d s, (\d+) tics, (\d) players?, (\d+) resends served; datagrams dropped: )"
    R"((\d+) bad checksum, (\d+) from strangers, (\d+) held back)");

TEST(OperatorE2E, GameOverLineSaysWhatHappened) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    std::vector<std::unique_ptr<SimClient>> owned;
    for (int32_t quit : {150, 200})
        owned.push_back(std::make_unique<SimClient>(
            SimClientConfig{.server_port = server.port(), .quit_tic = quit}));
    std::vector<SimClient*> clients{owned[0].get(), owned[1].get()};
    ASSERT_TRUE(RunSimClients(
        clients, [&] { return clients[0]->received().size() >= 50; }, 30s));

    // Mid-game: three corrupt datagrams and two packets from an address
    // that holds no slot.
    TestClient stranger(server.port());
    Bytes corrupt = GoPacket(0);
    corrupt[0] ^= 0x5a;
    for (int i = 0; i < 3; ++i) stranger.Send(corrupt);
    stranger.Send(GoPacket(0));
    stranger.Send(QuitPacket(10, 1));
    ASSERT_TRUE(Barrier(server, stranger));  // the unknown type is the third from it

    ASSERT_TRUE(RunSimClients(
        clients, [&] { return clients[0]->shut_down() && clients[1]->shut_down(); }, 60s));
    EXPECT_EQ(server.WaitExit(10s), 0);
    std::optional<std::string> line = server.WaitForLine(Stream::Out, "Game over: ");
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, kGameOver)) << *line;
    // The last player left at tic 200, so the game relayed tics up to it.
    EXPECT_GE(std::stoi(m[2]), 199);
    EXPECT_LE(std::stoi(m[2]), 200);
    EXPECT_EQ(m[3], "2");
    EXPECT_EQ(m[5], "3");
    EXPECT_EQ(m[6], "3");  // GO, quit and the barrier's unknown type
    EXPECT_EQ(m[7], "0");
    // It is the last line.
    EXPECT_EQ(server.Lines(Stream::Out).back(), *line);
}

TEST(OperatorE2E, EveryStoppingSignalEndsTheGameWithShutdown) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        ServerProcess server;
        ASSERT_TRUE(server.StartOnFreePort());
        TestClient a(server.port()), b(server.port());
        ASSERT_EQ(JoinAndTakeSetup(a), 0);
        ASSERT_EQ(JoinAndTakeSetup(b), 1);
        ASSERT_TRUE(RunHandshake(server, {&a, &b}, {0, 1}));
        a.Send(ClientTicsPacket(0, 0, {CommandFor(0, 0)}));
        b.Send(ClientTicsPacket(0, 1, {CommandFor(1, 0)}));
        ASSERT_TRUE(a.ReceiveType(PKT_SERVER_TICS));

        server.Signal(signo);
        EXPECT_EQ(server.WaitExit(10s), 1);
        for (TestClient* c : {&a, &b}) {
            std::optional<Bytes> shutdown = c->ReceiveType(PKT_SHUTDOWN);
            ASSERT_TRUE(shutdown);
            EXPECT_EQ(shutdown->size(), 8u);
        }
        std::vector<std::string> out = server.Lines(Stream::Out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2], "Received signal: signal " + std::to_string(signo));
        EXPECT_TRUE(std::regex_match(out.back(), kGameOver)) << out.back();
    }
}

TEST(OperatorE2E, SignalDuringThePauseBetweenTwoSetups) {
    // The server pauses 10 ms between the two setups of a join; a signal
    // sent as soon as the first arrives lands in that pause. The join is
    // finished, then the loop ends the process: the joiner has both setups,
    // whole, and then PKT_SHUTDOWN.
    for (int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        ServerProcess server;
        ASSERT_TRUE(server.StartOnFreePort());
        TestClient client(server.port());
        client.Send(JoinPacket());
        std::optional<Bytes> first = client.ReceiveType(PKT_SETUP);
        server.Signal(signo);
        ASSERT_TRUE(first);
        std::optional<Bytes> second = client.Receive();
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, *first);
        std::optional<Bytes> last = client.Receive();
        ASSERT_TRUE(last);
        EXPECT_EQ(TypeOf(*last), PKT_SHUTDOWN);
        EXPECT_EQ(server.WaitExit(10s), 1);
        EXPECT_EQ(server.Lines(Stream::Out).back(),
                  "Received signal: signal " + std::to_string(signo));
    }
}

}  // namespace
