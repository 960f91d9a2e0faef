// lumdra_agones's pieces that need no SDK server: its command line, the
// notify message parser and the notify socket.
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
        int port, watchdog, wait;
        bool allocate;
        int server_args;  // index in argv, argv[0] being the program
    };
    const Case cases[] = {
        {{}, nullptr, 9358, 5, 60, true, 1},
        {{"-N", "2"}, nullptr, 9358, 5, 60, true, 1},
        {{"--", "-N", "2"}, nullptr, 9358, 5, 60, true, 2},
        {{"--sdk-port", "19358", "--watchdog=2", "--no-allocate", "-p", "0"},
         nullptr,
         19358,
         2,
         60,
         false,
         5},
        {{"--sdk-wait", "5", "--", "--sdk-port", "1"}, nullptr, 9358, 5, 5, true, 4},
        {{}, "7000", 7000, 5, 60, true, 1},
        {{"--sdk-port=7001"}, "7000", 7001, 5, 60, true, 2},
        {{"--", "--"}, "", 9358, 5, 60, true, 2},
    };
    for (const Case& c : cases) {
        std::string what = "args:";
        for (const std::string& a : c.args) what += " " + a;
        AdapterOptions options = Parse(c.args, c.env);
        EXPECT_STREQ(options.error, "") << what;
        EXPECT_EQ(options.sdk_port, c.port) << what;
        EXPECT_EQ(options.watchdog_seconds, c.watchdog) << what;
        EXPECT_EQ(options.sdk_wait_seconds, c.wait) << what;
        EXPECT_EQ(options.allocate, c.allocate) << what;
        EXPECT_EQ(options.server_args, c.server_args) << what;
    }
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
        {{"--sdk-ports", "1"}, nullptr, "unknown option --sdk-ports"},
        {{"--allocate"}, nullptr, "unknown option --allocate"},
        {{}, "http", "AGONES_SDK_HTTP_PORT is not a port number (1 to 65535): http"},
    };
    for (const Case& c : cases) {
        AdapterOptions options = Parse(c.args, c.env);
        EXPECT_STREQ(options.error, c.error) << (c.args.empty() ? c.env : c.args[0]);
    }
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
