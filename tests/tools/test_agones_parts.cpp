// lumdra_agones's pieces that need no SDK server: its command line, the
// notify message parser and the notify socket, the limits and the Counter's
// steps, and its reading of the GameServer's JSON.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tools/agones/gameserver.h"
#include "tools/agones/lifecycle.h"
#include "tools/agones/notify.h"
#include "tools/agones/options.h"

namespace {

AdapterOptions Parse(std::vector<std::string> args, const char* env = nullptr) {
    static std::vector<std::string> storage;
    storage = std::move(args);
    storage.insert(storage.begin(), "lumdra_agones");
    static std::vector<char*> argv;
    argv.clear();
    for (std::string& arg : storage) argv.push_back(arg.data());
    return ParseAdapterOptions(argv, env);
}

NotifyMessage ParseText(const std::string& text) {
    return ParseNotifyMessage(std::span<const char>(text));
}

TEST(AdapterOptions, DefaultsAndServerArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* env;
        int port, health_ms, wait;
        bool allocate;
        int server_args;  // index in argv, argv[0] being the program
    };
    const Case cases[] = {
        {{}, nullptr, 9358, 2500, 60, true, 1},
        {{"-N", "2"}, nullptr, 9358, 2500, 60, true, 1},
        {{"--", "-N", "2"}, nullptr, 9358, 2500, 60, true, 2},
        {{"--sdk-port", "19358", "--watchdog=2", "--no-allocate", "-p", "0"},
         nullptr,
         19358,
         500,
         60,
         false,
         5},
        {{"--sdk-wait", "5", "--", "--sdk-port", "1"}, nullptr, 9358, 2500, 5, true, 4},
        {{}, "7000", 7000, 2500, 60, true, 1},
        {{"--sdk-port=7001"}, "7000", 7001, 2500, 60, true, 2},
        {{"--", "--"}, "", 9358, 2500, 60, true, 2},
        // --health in seconds with decimals; the later of it and --watchdog wins.
        {{"--health", "1.25"}, nullptr, 9358, 1250, 60, true, 3},
        {{"--health=0.5", "--"}, nullptr, 9358, 500, 60, true, 3},
        {{"--watchdog", "8", "--health", "3"}, nullptr, 9358, 3000, 60, true, 5},
        {{"--health", "3", "--watchdog", "8"}, nullptr, 9358, 2000, 60, true, 5},
        // Without "--", the first argument that is not the adapter's starts
        // the server's, as before.
        {{"-v", "-p", "7777"}, nullptr, 9358, 2500, 60, true, 1},
    };
    for (const Case& c : cases) {
        std::string what = "args:";
        for (const std::string& a : c.args) what += " " + a;
        AdapterOptions options = Parse(c.args, c.env);
        EXPECT_STREQ(options.error, "") << what;
        EXPECT_EQ(options.sdk_port, c.port) << what;
        EXPECT_EQ(options.health_ms, c.health_ms) << what;
        EXPECT_EQ(options.sdk_wait_seconds, c.wait) << what;
        EXPECT_EQ(options.allocate, c.allocate) << what;
        EXPECT_EQ(options.server_args, c.server_args) << what;
    }
}

TEST(AdapterOptions, LimitsAndCounter) {
    AdapterOptions defaults = Parse({});
    EXPECT_EQ(defaults.no_show_seconds, 60);
    EXPECT_EQ(defaults.lobby_seconds, 300);
    EXPECT_EQ(defaults.drain_seconds, 0);
    EXPECT_STREQ(defaults.counter, "players");

    AdapterOptions set = Parse(
        {"--no-show", "0", "--lobby=900", "--drain", "600", "--counter", "seats", "--", "-N", "3"});
    EXPECT_STREQ(set.error, "");
    EXPECT_EQ(set.no_show_seconds, 0);
    EXPECT_EQ(set.lobby_seconds, 900);
    EXPECT_EQ(set.drain_seconds, 600);
    EXPECT_STREQ(set.counter, "seats");
    EXPECT_EQ(set.server_args, 9);
    EXPECT_STREQ(Parse({"--no-counter"}).counter, "");
}

TEST(AdapterOptions, RefusesBadValues) {
    struct Case {
        std::vector<std::string> args;
        const char* env;
        const char* error;
    };
    const Case cases[] = {
        {{"--sdk-port", "0"}, nullptr, "--sdk-port takes a number from 1 to 65535"},
        {{"--sdk-port", "65536"}, nullptr, "--sdk-port takes a number from 1 to 65535"},
        {{"--watchdog", "5s"}, nullptr, "--watchdog takes a number from 1 to 300"},
        {{"--watchdog"}, nullptr, "--watchdog takes a number from 1 to 300"},
        {{"--sdk-wait="}, nullptr, "--sdk-wait takes a number from 1 to 3600"},
        {{"--health", "0.1"}, nullptr, "--health takes seconds from 0.25 to 75 (decimals allowed)"},
        {{"--health", "2."}, nullptr, "--health takes seconds from 0.25 to 75 (decimals allowed)"},
        {{"--health", "2.5s"},
         nullptr,
         "--health takes seconds from 0.25 to 75 (decimals allowed)"},
        {{"--health", "99999999999"},
         nullptr,
         "--health takes seconds from 0.25 to 75 (decimals allowed)"},
        {{"--no-show", "-1"}, nullptr, "--no-show takes a number from 0 to 86400"},
        {{"--lobby", "86401"}, nullptr, "--lobby takes a number from 0 to 86400"},
        {{"--drain", "ten"}, nullptr, "--drain takes a number from 0 to 86400"},
        {{"--counter", "-x"},
         nullptr,
         "--counter takes a name of 1 to 63 letters, digits, '-', '_' or '.'"},
        {{"--counter", "a/b"},
         nullptr,
         "--counter takes a name of 1 to 63 letters, digits, '-', '_' or '.'"},
        {{"--sdk-ports", "1"}, nullptr, "unknown option --sdk-ports"},
        {{"--allocate"}, nullptr, "unknown option --allocate"},
        // A server option before "--" would be handed on with the "--" and
        // stop the server's own scan there.
        {{"-v", "--", "-p", "7777"},
         nullptr,
         "unknown option -v before \"--\" (the server's options go after it)"},
        {{"--health", "1", "-N", "2", "--"},
         nullptr,
         "unknown option -N before \"--\" (the server's options go after it)"},
        {{}, "http", "AGONES_SDK_HTTP_PORT is not a port number (1 to 65535): http"},
    };
    for (const Case& c : cases) {
        AdapterOptions options = Parse(c.args, c.env);
        EXPECT_STREQ(options.error, c.error) << (c.args.empty() ? c.env : c.args[0]);
    }
}

// The limits walked through in time: each leak ends once its limit passes,
// and a game that starts stops them.
TEST(Lifecycle, LimitsRunOutOnlyWithoutAGame) {
    constexpr int kNoShow = 60;
    constexpr int kLobby = 300;
    struct Step {
        int64_t at_s;
        enum { kAllocate, kPlayers, kCheck } what;
        int players;
        bool started;
        Limit expect;  // for kCheck
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    using S = Step;
    const Case cases[] = {
        {"a matchmaker's allocation nobody comes to",
         {{0, S::kAllocate, 0, false, Limit::kNone},
          {59, S::kCheck, 0, false, Limit::kNone},
          {60, S::kCheck, 0, false, Limit::kNoShow}}},
        {"a lobby that falls back to no players",
         {{0, S::kPlayers, 1, false, Limit::kNone},
          {0, S::kAllocate, 0, false, Limit::kNone},
          {100, S::kCheck, 0, false, Limit::kNone},
          {100, S::kPlayers, 0, false, Limit::kNone},
          {159, S::kCheck, 0, false, Limit::kNone},
          {160, S::kCheck, 0, false, Limit::kNoShow}}},
        {"a lobby whose game never starts",
         {{10, S::kPlayers, 1, false, Limit::kNone},
          {10, S::kAllocate, 0, false, Limit::kNone},
          {309, S::kCheck, 0, false, Limit::kNone},
          {310, S::kCheck, 0, false, Limit::kLobby}}},
        {"the lobby counts from the allocation, before any join",
         {{0, S::kAllocate, 0, false, Limit::kNone},
          {30, S::kPlayers, 1, false, Limit::kNone},
          {299, S::kCheck, 0, false, Limit::kNone},
          {300, S::kCheck, 0, false, Limit::kLobby}}},
        {"a join and a leave, then a join again: still counted from the first",
         {{0, S::kPlayers, 1, false, Limit::kNone},
          {5, S::kPlayers, 0, false, Limit::kNone},
          {200, S::kCheck, 0, false, Limit::kNone},
          {200, S::kPlayers, 1, false, Limit::kNone},
          {300, S::kCheck, 0, false, Limit::kLobby}}},
        {"a Ready GameServer whose visitor left is no lobby",
         {{0, S::kPlayers, 1, false, Limit::kNone},
          {5, S::kPlayers, 0, false, Limit::kNone},
          {100000, S::kCheck, 0, false, Limit::kNone}}},
        {"a game that starts stops both",
         {{0, S::kAllocate, 0, false, Limit::kNone},
          {10, S::kPlayers, 2, true, Limit::kNone},
          {5000, S::kCheck, 0, false, Limit::kNone},
          {5000, S::kPlayers, 0, true, Limit::kNone},
          {9000, S::kCheck, 0, false, Limit::kNone}}},
    };
    for (const Case& c : cases) {
        Lifecycle life;
        for (const Step& step : c.steps) {
            int64_t now = step.at_s * 1000;
            if (step.what == S::kAllocate) NoteAllocated(life, now);
            if (step.what == S::kPlayers) NotePlayers(life, step.players, step.started, now);
            if (step.what != S::kCheck) continue;
            EXPECT_EQ(ExpiredLimit(life, kNoShow, kLobby, now), step.expect)
                << c.name << " at " << step.at_s << " s";
            int64_t next = NextLimitMs(life, kNoShow, kLobby);
            if (step.expect == Limit::kNone && next >= 0) {
                EXPECT_GT(next, now) << c.name;
            }
            // Off, no limit ever runs out.
            EXPECT_EQ(ExpiredLimit(life, 0, 0, now), Limit::kNone) << c.name;
        }
    }
}

TEST(Lifecycle, CounterStepTakesReservedPlacesFirst) {
    struct Case {
        int before, after;
        long long count;
        long long step;
    };
    const Case cases[] = {
        {0, 1, 0, 1},   // a join nobody reserved
        {0, 1, 1, 0},   // a join that takes the allocation's place
        {0, 2, 1, 1},   // two joins, one place reserved
        {1, 3, 4, 0},   // more reserved than joined
        {2, 1, 2, -1},  // a leave
        {3, 0, 3, -3}, {2, 2, 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CounterStep(c.before, c.after, c.count), c.step)
            << c.before << " -> " << c.after << " with count " << c.count;
}

TEST(GameServerView, ReadsStateAndCounter) {
    struct Case {
        const char* json;
        bool ok;
        const char* state;
        long long count, capacity;
    };
    const Case cases[] = {
        // The watch's line, int64 as strings as the gateway writes them.
        {R"({"result":{"object_meta":{"labels":{"agones.dev/sdk-state":"waiting"}},)"
         R"("status":{"state":"Allocated","counters":{"players":{"count":"2","capacity":"4"}}}}})",
         true, "Allocated", 2, 4},
        // GET /gameserver, a zero count left out, numbers as numbers.
        {R"({"status":{"state":"Ready","counters":{"players":{"capacity":3}}}})", true, "Ready", 0,
         3},
        {R"({"status":{"state":"Ready","counters":{"rooms":{"count":"1"}}}})", true, "Ready", -1,
         -1},
        {R"({"status":{"counters":{"players":{"count":"x1"}}}})", true, "", -1, -1},
        {R"({"status":{"state":7}})", true, "", -1, -1},
        {R"([1, 2])", false, "", -1, -1},
        {R"({"status":)", false, "", -1, -1},
        {R"({"a":1,"a":2})", false, "", -1, -1},
    };
    for (const Case& c : cases) {
        GameServerView view;
        EXPECT_EQ(ParseGameServer(c.json, strlen(c.json), "players", view), c.ok) << c.json;
        if (!c.ok) continue;
        EXPECT_STREQ(view.state, c.state) << c.json;
        EXPECT_EQ(view.count, c.count) << c.json;
        EXPECT_EQ(view.capacity, c.capacity) << c.json;
    }
}

TEST(NotifyMessage, ExpectedPlayersFromTheStatus) {
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"STATUS=Waiting for players: 0 of 2 joined", 2},
        {"STATUS=Waiting for players: 1 of 4 joined, 1 ready", 4},
        {"STATUS=Confirming: 3 of 3 ready, 1 confirmed", 3},
        {"STATUS=In game: 3 players, tic 8150", -1},
        {"STATUS=Waiting for players: 0 of 9 joined", -1},
        {"STATUS=a game of 2 joined", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseText(c.text).expected, c.expected) << c.text;
}

TEST(NotifyMessage, ReadsTheServersMessages) {
    NotifyMessage ready = ParseText("READY=1\nSTATUS=Waiting for players: 0 of 2 "
                                    "joined\nX_LUMDRA_STATE=waiting\nX_LUMDRA_PLAYERS=0");
    EXPECT_TRUE(ready.ready);
    EXPECT_FALSE(ready.watchdog);
    EXPECT_FALSE(ready.stopping);
    EXPECT_STREQ(ready.state, "waiting");
    EXPECT_EQ(ready.players, 0);
    EXPECT_STREQ(ready.status, "Waiting for players: 0 of 2 joined");

    NotifyMessage game = ParseText(
        "STATUS=In game: 3 players, tic 8150\nX_LUMDRA_STATE=in-game\nX_LUMDRA_PLAYERS=3\n");
    EXPECT_FALSE(game.ready);
    EXPECT_STREQ(game.state, "in-game");
    EXPECT_EQ(game.players, 3);

    NotifyMessage ping = ParseText("WATCHDOG=1");
    EXPECT_TRUE(ping.watchdog);
    EXPECT_STREQ(ping.state, "");
    EXPECT_EQ(ping.players, -1);

    EXPECT_TRUE(ParseText("STOPPING=1").stopping);
}

TEST(NotifyMessage, LeavesOutWhatIsNotAValidValue) {
    struct Case {
        const char* text;
        const char* state;
        int players;
        bool ready;
    };
    const Case cases[] = {
        {"READY=0", "", -1, false},
        {"READY=1x", "", -1, false},
        {"READY", "", -1, false},
        {"X_LUMDRA_PLAYERS=5", "", -1, false},
        {"X_LUMDRA_PLAYERS=", "", -1, false},
        {"X_LUMDRA_PLAYERS=12", "", -1, false},
        {"X_LUMDRA_PLAYERS=-1", "", -1, false},
        // Not label values: the SDK server would refuse them.
        {"X_LUMDRA_STATE=in game", "", -1, false},
        {"X_LUMDRA_STATE=-over", "", -1, false},
        {"X_LUMDRA_STATE=", "", -1, false},
        {"X_LUMDRA_STATE=\"over\"", "", -1, false},
        {"X_LUMDRA_STATE=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", -1,
         false},
        {"x_lumdra_state=over", "", -1, false},
        {"X_LUMDRA_STATE=over\nX_LUMDRA_PLAYERS=0\nX_OTHER=1\n\n=\nREADY=1", "over", 0, true},
    };
    for (const Case& c : cases) {
        NotifyMessage message = ParseText(c.text);
        EXPECT_STREQ(message.state, c.state) << c.text;
        EXPECT_EQ(message.players, c.players) << c.text;
        EXPECT_EQ(message.ready, c.ready) << c.text;
    }
}

TEST(NotifyMessage, ReadsOnlyTheBytesItIsGiven) {
    const char text[] = "X_LUMDRA_PLAYERS=2";
    // The last byte, the "2", is outside the span.
    NotifyMessage message = ParseNotifyMessage(std::span<const char>(text, sizeof text - 2));
    EXPECT_EQ(message.players, -1);
}

// The socket's address as NOTIFY_SOCKET names it, to a datagram socket.
sockaddr_un AddressOf(const NotifySocket& notify, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t name_length = strlen(notify.address) - 1;
    memcpy(address.sun_path + 1, notify.address + 1, name_length);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    return address;
}

TEST(NotifySocket, ReceivesWithTheSendersPid) {
    NotifySocket notify;
    ASSERT_TRUE(OpenNotifySocket(notify)) << strerror(errno);
    ASSERT_EQ(notify.address[0], '@');
    char buffer[256];
    pid_t sender = -1;
    EXPECT_EQ(ReceiveNotify(notify, buffer, sender), -1) << "nothing sent yet";

    int out = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(out, 0);
    socklen_t length = 0;
    sockaddr_un address = AddressOf(notify, length);
    const char message[] = "READY=1\nX_LUMDRA_PLAYERS=1";
    ASSERT_EQ(sendto(out, message, sizeof message - 1, 0, reinterpret_cast<sockaddr*>(&address),
                     length),
              static_cast<ssize_t>(sizeof message - 1));

    // A child's datagram carries the child's pid, not this process's.
    pid_t child = fork();
    if (child == 0) {
        const char ping[] = "WATCHDOG=1";
        sendto(out, ping, sizeof ping - 1, 0, reinterpret_cast<sockaddr*>(&address), length);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    ssize_t received = ReceiveNotify(notify, buffer, sender);
    ASSERT_EQ(received, static_cast<ssize_t>(sizeof message - 1));
    EXPECT_EQ(sender, getpid());
    EXPECT_EQ(
        ParseNotifyMessage(std::span<const char>(buffer, static_cast<size_t>(received))).players,
        1);
    received = ReceiveNotify(notify, buffer, sender);
    ASSERT_EQ(received, 10);
    EXPECT_EQ(sender, child);
    close(out);
    CloseNotifySocket(notify);
}

}  // namespace
