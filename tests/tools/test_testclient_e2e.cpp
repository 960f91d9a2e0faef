// The operators' test client, built as shipped, against the built server on
// loopback: clean games and their reports, a full server, a server in a
// game, no server, a server stopped mid-game, and bad command lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "client/packets.h"
#include "client/test_client.h"
#include "tests/support/game_start.h"
#include "tests/support/server_process.h"

namespace {

using Args = std::vector<std::string>;

// Exit statuses the tool documents.
constexpr int kClean = 0;
constexpr int kUsage = 2;
constexpr int kNoAnswer = 3;
constexpr int kFull = 4;
constexpr int kInGame = 5;
constexpr int kShutDown = 6;

struct Tool {
    ServerProcess process;
    explicit Tool(const Args& args) {
        process.UseProgram(LUMDRA_TESTCLIENT_PATH);
        EXPECT_TRUE(process.Start(args));
    }
    int Exit(std::chrono::milliseconds timeout = 60s) {
        std::optional<int> status = process.WaitExit(timeout);
        EXPECT_TRUE(status.has_value()) << "lumdra_testclient did not end";
        return status.value_or(-1);
    }
    std::string Out() { return process.Text(Stream::Out); }
    std::string Err() { return process.Text(Stream::Err); }
};

Args ToolArgs(Args options, int port) {
    options.push_back("127.0.0.1");
    options.push_back(std::to_string(port));
    return options;
}

struct CleanGame {
    const char* name;
    Args server;
    Args tool;
    std::vector<std::string> report;  // lines the report must hold
};

class TestClientGame : public ::testing::TestWithParam<CleanGame> {};

TEST_P(TestClientGame, PlaysCleanlyAndReports) {
    const CleanGame& game = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort(game.server));
    Tool tool(ToolArgs(game.tool, server.port()));
    EXPECT_EQ(tool.Exit(), kClean) << tool.Out() << tool.Err();
    std::string out = tool.Out();
    for (const std::string& line : game.report)
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << out;
    EXPECT_NE(out.find("Tic round trip: median "), std::string::npos) << out;
    EXPECT_EQ(tool.Err(), "");
    // The game ended as a game ends: the last player quit.
    EXPECT_EQ(server.WaitExit(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Games, TestClientGame,
    ::testing::Values(
        CleanGame{"TwoPlayersFast",
                  {"-N", "2"},
                  {"-r", "0", "-t", "300"},
                  {"Joined 2 players: slots 0 1", "Tics relayed: player 0 300, player 1 300",
                   "Lockstep: every player received identical commands for all 300 tics",
                   "Game played cleanly."}},
        CleanGame{"SetupAndWadsReported",
                  {"-N", "3", "-x", "2", "-s", "4", "-d", "-w", "a.wad", "-w",
                   "b.wad,http://m/b.zip"},
                  {"-r", "0", "-t", "200"},
                  {"Joined 3 players: slots 0 1 2",
                   "Setup: players 3, skill 3, opt_e 1, opt_l 1, mode 1, compatibility_level 17, "
                   "opt_t 1, extra_tics 2",
                   "Wads: a.wad, b.wad", "Tics relayed: player 0 200, player 1 200, player 2 200",
                   "Lockstep: every player received identical commands for all 200 tics"}},
        CleanGame{"FourPlayersAtTheGamesPace",
                  {"-N", "4"},
                  {"-t", "70"},
                  {"Joined 4 players: slots 0 1 2 3", "Playing 70 tics at 35 tics per second",
                   "Lockstep: every player received identical commands for all 70 tics"}},
        CleanGame{"OnePlayerGivenByOption",
                  {"-N", "1"},
                  {"-n", "1", "-r", "0", "-t", "50"},
                  {"Joined 1 player: slot 0", "Wads: none", "Game played cleanly."}}),
    [](const ::testing::TestParamInfo<CleanGame>& p) { return std::string(p.param.name); });

// An IPv6 host, by literal, against a server on a dual-stack socket.
TEST(TestClient, PlaysAgainstAnIPv6Address) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "1", "-b", "::"}));
    Tool tool({"-n", "1", "-r", "0", "-t", "50", "::1", std::to_string(server.port())});
    EXPECT_EQ(tool.Exit(), kClean) << tool.Out() << tool.Err();
    EXPECT_NE(tool.Out().find("Game played cleanly.\n"), std::string::npos) << tool.Out();
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "Join by [::1]:"));
    EXPECT_EQ(server.WaitExit(10s), 0);
}

// Players already on the server keep their slots: the tool reports the
// server full and gives back every slot it took.
struct FullCase {
    const char* name;
    int players;     // -N
    int strangers;   // clients already joined, asking for any slot
    int given_back;  // the slot the tool takes and must give back
};

class TestClientFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(TestClientFull, ReportsFullAndGivesSlotsBack) {
    const FullCase& c = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", std::to_string(c.players)}));
    std::vector<std::unique_ptr<TestClient>> strangers;
    for (int i = 0; i < c.strangers; ++i) {
        strangers.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_EQ(JoinAndTakeSetup(*strangers.back()), i);
    }
    Tool tool(ToolArgs({"-w", "1"}, server.port()));
    EXPECT_EQ(tool.Exit(), kFull) << tool.Out() << tool.Err();
    EXPECT_NE(tool.Err().find("the server is full"), std::string::npos) << tool.Err();
    EXPECT_TRUE(
        server.WaitForLine(Stream::Out, "player " + std::to_string(c.given_back) + " pulls out"));
    // Nobody else was pulled out, and the slot is free again for a newcomer.
    for (const std::string& line : server.Lines(Stream::Out))
        for (int i = 0; i < c.strangers; ++i)
            EXPECT_EQ(line.find("player " + std::to_string(i) + " pulls out"), std::string::npos)
                << line;
    TestClient newcomer(server.port());
    EXPECT_EQ(JoinAndTakeSetup(newcomer, static_cast<int16_t>(c.given_back)), c.given_back);
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Servers, TestClientFull,
                         ::testing::Values(
                             // The tool's first player takes slot 1; its second finds no slot.
                             FullCase{"LastSlotTakenThenGivenBack", 2, 1, 1},
                             FullCase{"LastOfFourSlotsTakenThenGivenBack", 4, 3, 3}),
                         [](const ::testing::TestParamInfo<FullCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(TestClient, ServerInAGameTakesNoPlayers) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "1"}));
    TestClient player(server.port());
    ASSERT_EQ(JoinAndTakeSetup(player), 0);
    ASSERT_TRUE(RunHandshake(server, {&player}, {0}));
    Tool tool(ToolArgs({"-w", "1"}, server.port()));
    EXPECT_EQ(tool.Exit(), kInGame) << tool.Out() << tool.Err();
    EXPECT_NE(tool.Err().find("a game is running"), std::string::npos) << tool.Err();
    EXPECT_TRUE(server.running());
}

// A server waiting for its game with every slot of it taken gives no slot
// above its player count, so from outside it looks like one in a game: the
// tool says it may be either, and pulls nobody out.
TEST(TestClient, AllSlotsOfTheGameTakenBeforeItLooksLikeAGameRunning) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "2"}));
    TestClient first(server.port()), second(server.port());
    ASSERT_EQ(JoinAndTakeSetup(first), 0);
    ASSERT_EQ(JoinAndTakeSetup(second), 1);
    Tool tool(ToolArgs({"-w", "1"}, server.port()));
    EXPECT_EQ(tool.Exit(), kInGame) << tool.Out() << tool.Err();
    EXPECT_NE(tool.Err().find("the 2 slots of its game are taken: players wait for it, or a "
                              "game is running"),
              std::string::npos)
        << tool.Err();
    EXPECT_EQ(server.Text(Stream::Out).find("pulls out"), std::string::npos);
    EXPECT_EQ(server.Text(Stream::Out).find("(channel 2) as player"), std::string::npos);
    EXPECT_TRUE(server.running());
}

// With every slot taken the server answers a newcomer nothing at all, as
// when nothing listens: the tool says that it may be either.
TEST(TestClient, AllFourSlotsTakenLooksLikeNoAnswer) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "4"}));
    std::vector<std::unique_ptr<TestClient>> players;
    for (int i = 0; i < 4; ++i) {
        players.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_EQ(JoinAndTakeSetup(*players.back()), i);
    }
    Tool tool(ToolArgs({"-w", "1"}, server.port()));
    EXPECT_EQ(tool.Exit(), kNoAnswer) << tool.Out() << tool.Err();
    EXPECT_NE(tool.Err().find("or all four slots are taken"), std::string::npos) << tool.Err();
    EXPECT_EQ(server.Text(Stream::Out).find("pulls out"), std::string::npos);
}

TEST(TestClient, NoServerAnswering) {
    int port = FreeUdpPort();
    auto begin = std::chrono::steady_clock::now();
    Tool tool(ToolArgs({"-w", "4"}, port));
    EXPECT_EQ(tool.Exit(), kNoAnswer) << tool.Out() << tool.Err();
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_NE(tool.Err().find("no answer from 127.0.0.1 port " + std::to_string(port)),
              std::string::npos)
        << tool.Err();
    // -w is the whole wait: it gives up after it, not at once, and not
    // after waiting it twice over (once for the join, once to find out why).
    // The upper bound leaves a busy machine 3.5 s to start the tool.
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 7500ms);
}

TEST(TestClient, QuietPrintsOnlyErrors) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "1"}));
    Tool clean(ToolArgs({"-q", "-t", "35"}, server.port()));
    EXPECT_EQ(clean.Exit(), kClean) << clean.Err();
    EXPECT_EQ(clean.Out(), "");
    EXPECT_EQ(clean.Err(), "");

    Tool absent(ToolArgs({"-q", "-w", "1"}, FreeUdpPort()));
    EXPECT_EQ(absent.Exit(), kNoAnswer);
    EXPECT_EQ(absent.Out(), "");
    EXPECT_NE(absent.Err().find("no answer from 127.0.0.1"), std::string::npos) << absent.Err();
}

TEST(TestClient, ServerStoppedMidGame) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "2"}));
    Tool tool(ToolArgs({"-t", "1000000"}, server.port()));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "All players joined, beginning game.", 20s));
    ASSERT_TRUE(tool.process.WaitForLine(Stream::Out, "Playing 1000000 tics", 10s));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_EQ(tool.Exit(), kShutDown) << tool.Out() << tool.Err();
    EXPECT_NE(tool.Err().find("shut the game down (PKT_SHUTDOWN)"), std::string::npos)
        << tool.Err();
    // What was played before the stop was in lockstep.
    EXPECT_NE(tool.Out().find("Lockstep: every player received identical commands"),
              std::string::npos)
        << tool.Out();
}

struct BadCommandLine {
    const char* name;
    Args args;
    const char* message;
};

class TestClientUsage : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(TestClientUsage, RefusedWithStatus2) {
    Tool tool(GetParam().args);
    EXPECT_EQ(tool.Exit(10s), kUsage);
    EXPECT_NE(tool.Err().find(GetParam().message), std::string::npos) << tool.Err();
    EXPECT_EQ(tool.Out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, TestClientUsage,
    ::testing::Values(
        BadCommandLine{"NoHost", {}, "name the server's HOST"},
        BadCommandLine{"TooMany", {"a", "1", "2"}, "too many arguments"},
        BadCommandLine{"PortOutOfRange", {"127.0.0.1", "65536"}, "PORT is a number"},
        BadCommandLine{"PortNotANumber", {"127.0.0.1", "50x"}, "PORT is a number"},
        BadCommandLine{"NoTics", {"-t", "0", "127.0.0.1"}, "-t takes a number from 1"},
        BadCommandLine{"FivePlayers", {"-n", "5", "127.0.0.1"}, "-n takes a number from 1 to 4"},
        BadCommandLine{"RateTooHigh", {"-r", "1001", "127.0.0.1"}, "-r takes a number"},
        BadCommandLine{"WaitZero", {"-w", "0", "127.0.0.1"}, "-w takes a number from 1"},
        BadCommandLine{"UnknownOption", {"-x", "127.0.0.1"}, "unknown option -x"},
        BadCommandLine{"UnknownLongOption", {"--hlep", "127.0.0.1"}, "unknown option --hlep"},
        BadCommandLine{"OptionAfterHost", {"127.0.0.1", "-t"}, "PORT is a number"},
        BadCommandLine{"ValueLast", {"-t"}, "option -t needs a value"},
        BadCommandLine{"UnknownHost", {"no-such-host.invalid"}, "cannot find the address"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& p) { return std::string(p.param.name); });

TEST(TestClient, HelpSaysItTakesTheServersSlots) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        Tool tool({flag});
        EXPECT_EQ(tool.Exit(10s), kClean);
        EXPECT_NE(tool.Out().find("Usage: lumdra_testclient [options] HOST [PORT]"),
                  std::string::npos);
        EXPECT_NE(tool.Out().find("takes the server's\nslots"), std::string::npos) << tool.Out();
    }
    Tool version({"--version"});
    EXPECT_EQ(version.Exit(10s), kClean);
    EXPECT_EQ(version.Out(), "lumdra_testclient " LUMDRA_VERSION "\n");
}

}  // namespace
