// The server binary under a stand-in service manager: a datagram socket of
// the test's own named in NOTIFY_SOCKET, read as a manager would read it.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/packets.h"
#include "client/sim_client.h"
#include "client/test_client.h"
#include "tests/support/game_start.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// An AF_UNIX datagram socket that keeps every message it is sent. A thread
// reads it at once, as the manager does, so nothing waits in its queue
// (the server never blocks on it, and would drop what does not fit).
class NotifyListener {
public:
    // A path under a fresh folder, or with `abstract` a name in the
    // abstract namespace; either is unique to this run.
    explicit NotifyListener(bool abstract = false) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        std::string unique = std::to_string(getpid()) + "-" +
                             std::to_string(Clock::now().time_since_epoch().count());
        if (abstract) {
            name_ = "@lumdra-notify-test-" + unique;
            std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            char folder[] = "/tmp/lumdra-notify-XXXXXX";
            if (mkdtemp(folder) != nullptr) folder_ = folder;
            name_ = folder_ + "/notify";
            std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
            length = sizeof address;
        }
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
        if (bound_) reader_ = std::thread([this] { Read(); });
    }
    ~NotifyListener() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        if (!folder_.empty()) {
            unlink(name_.c_str());
            rmdir(folder_.c_str());
        }
    }

    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }

    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // Waits until some message received so far satisfies `matches`;
    // returns it.
    std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& matches,
                                       std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        do {
            for (const std::string& m : Messages())
                if (matches(m)) return m;
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

private:
    void Read() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            messages_.emplace_back(buffer, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::string folder_, name_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

bool IsPing(const std::string& m) { return m == "WATCHDOG=1"; }

// A status message, as the fields it holds.
struct Status {
    std::string text, state;
    int players = -1;
    bool ready = false;
};

std::optional<Status> ParseStatus(const std::string& message) {
    static const std::regex form(
        "(READY=1\n)?STATUS=([^\n]*)\nX_LUMDRA_STATE=([a-z-]+)\nX_LUMDRA_PLAYERS=([0-9]+)");
    std::smatch m;
    if (!std::regex_match(message, m, form)) return std::nullopt;
    return Status{m[2], m[3], std::stoi(m[4]), m[1].matched};
}

std::vector<Status> Statuses(NotifyListener& listener) {
    std::vector<Status> out;
    for (const std::string& m : listener.Messages())
        if (auto s = ParseStatus(m)) out.push_back(*s);
    return out;
}

// A game of two simulated clients, the first joining alone, each ready only
// when told, at the game's own pace so the game lasts some seconds.
struct PacedGame {
    explicit PacedGame(int port) {
        for (int32_t quit : {80, 100})
            clients.push_back(std::make_unique<SimClient>(
                SimClientConfig{.server_port = port,
                                .quit_tic = quit,
                                .ready_on_join = false,
                                .tic_interval = std::chrono::microseconds(1'000'000 / 35)}));
    }
    std::vector<SimClient*> All() {
        std::vector<SimClient*> out;
        for (auto& c : clients) out.push_back(c.get());
        return out;
    }
    std::vector<std::unique_ptr<SimClient>> clients;
};

TEST(NotifyE2E, ReadyStatusesPingsAndStoppingOverAGame) {
    NotifyListener listener;
    ASSERT_TRUE(listener.bound());
    ServerProcess server;
    server.SetEnvironment("NOTIFY_SOCKET", listener.name());
    server.SetEnvironment("WATCHDOG_USEC", "400000");  // a ping at least every 200 ms
    server.SetEnvironment("WATCHDOG_PID", std::nullopt);
    ASSERT_TRUE(server.StartOnFreePort());

    // READY=1 comes after the banner, with the first status in the same message.
    auto ready =
        listener.WaitFor([](const std::string& m) { return m.rfind("READY=1\n", 0) == 0; });
    ASSERT_TRUE(ready);
    std::optional<Status> first = ParseStatus(*ready);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "Waiting for players: 0 of 2 joined");
    EXPECT_EQ(first->state, "waiting");
    EXPECT_EQ(first->players, 0);
    EXPECT_EQ(listener.Messages().front(), *ready) << "READY=1 must be the first message";

    // With nobody sending anything the loop still turns for its pings:
    // without the bound on its wait it would sleep for two minutes.
    auto pings = [&] {
        int n = 0;
        for (const std::string& m : listener.Messages()) n += IsPing(m);
        return n;
    };
    ASSERT_TRUE(listener.WaitFor([&](const std::string&) { return pings() >= 3; }));

    PacedGame game(server.port());
    std::vector<SimClient*> clients = game.All();
    SimClient& a = *clients[0];
    SimClient& b = *clients[1];
    ASSERT_TRUE(RunSimClients(
        {&a}, [&] { return a.slot() >= 0; }, 10s));
    ASSERT_TRUE(listener.WaitFor([](const std::string& m) {
        auto s = ParseStatus(m);
        return s && s->text == "Waiting for players: 1 of 2 joined" && s->players == 1;
    }));
    ASSERT_TRUE(RunSimClients(
        {&a, &b}, [&] { return b.slot() >= 0; }, 10s));
    ASSERT_TRUE(listener.WaitFor([](const std::string& m) {
        auto s = ParseStatus(m);
        return s && s->text == "Waiting for players: 2 of 2 joined" && s->players == 2;
    }));
    a.SayReady();
    b.SayReady();
    int pings_before_game = pings();
    ASSERT_TRUE(RunSimClients(
        clients, [&] { return a.shut_down() && b.shut_down(); }, 60s));
    EXPECT_EQ(server.WaitExit(10s), 0);
    ASSERT_TRUE(listener.WaitFor([](const std::string& m) { return m == "STOPPING=1"; }));

    std::vector<Status> statuses = Statuses(listener);
    auto index_of = [&](const std::function<bool(const Status&)>& f) {
        for (size_t i = 0; i < statuses.size(); ++i)
            if (f(statuses[i])) return static_cast<int>(i);
        return -1;
    };
    int confirming = index_of([](const Status& s) {
        return s.state == "confirming" && s.text.rfind("Confirming: 2 of 2 ready", 0) == 0;
    });
    // Tics sent before the start may be relayed in the pass that begins the
    // game, so the first tic shown need not be 0.
    int began = index_of([](const Status& s) {
        return s.state == "in-game" && s.players == 2 &&
               std::regex_match(s.text, std::regex("In game: 2 players, tic [0-9]+"));
    });
    int one_left = index_of([](const Status& s) {
        return s.state == "in-game" && s.players == 1 &&
               std::regex_match(s.text, std::regex("In game: 1 player, tic [0-9]+"));
    });
    int over = index_of([](const Status& s) { return s.state == "over"; });
    std::string all;
    for (const Status& s : statuses)
        all += s.state + " " + std::to_string(s.players) + " " + s.text + "\n";
    SCOPED_TRACE(all);
    ASSERT_GE(confirming, 0);
    ASSERT_GE(began, 0);
    ASSERT_GE(one_left, 0);
    ASSERT_GE(over, 0);
    EXPECT_LT(confirming, began);
    EXPECT_LT(began, one_left);
    EXPECT_LT(one_left, over);
    EXPECT_EQ(over + 1, static_cast<int>(statuses.size())) << "nothing after the game is over";
    EXPECT_EQ(statuses[over].players, 0);
    EXPECT_EQ(statuses[over].text.rfind("Game over: ", 0), 0u) << statuses[over].text;
    EXPECT_EQ(listener.Messages().back(), "STOPPING=1");

    // In the game the tic moves on: the operator sees it, and at most about
    // once a second, so a game of about three seconds shows a few tics and
    // no more.
    int tic_updates = 0;
    for (int i = began + 1; i < one_left; ++i) {
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(statuses[i].text, m, std::regex("In game: 2 players, tic ([0-9]+)")))
            << statuses[i].text;
        ++tic_updates;
    }
    EXPECT_GE(tic_updates, 1);
    auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
        b.received_at().empty() ? 0s : b.received_at().back() - b.received_at().front());
    EXPECT_LE(tic_updates, lasted.count() + 2);
    // And the pings went on through the game.
    EXPECT_GT(pings(), pings_before_game);
    // The console said the same in its own line.
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "Game over: "));
}

TEST(NotifyE2E, AbstractSocketAndAWatchdogForAnotherProcess) {
    NotifyListener listener(/*abstract=*/true);
    ASSERT_TRUE(listener.bound());
    ServerProcess server;
    server.SetEnvironment("NOTIFY_SOCKET", listener.name());
    server.SetEnvironment("WATCHDOG_USEC", "40000");
    // The watchdog is meant for another process (pid 1): no pings.
    server.SetEnvironment("WATCHDOG_PID", "1");
    ASSERT_TRUE(server.StartOnFreePort());
    ASSERT_TRUE(
        listener.WaitFor([](const std::string& m) { return m.rfind("READY=1\n", 0) == 0; }));
    // Pings for this watchdog would be due every 10 ms: a third of a second
    // of quiet would have brought dozens.
    PacedGame game(server.port());
    SimClient& a = *game.clients[0];
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(RunSimClients(
        {&a}, [&] { return a.slot() >= 0; }, 10s));
    ASSERT_TRUE(listener.WaitFor([](const std::string& m) {
        auto s = ParseStatus(m);
        return s && s->text == "Waiting for players: 1 of 2 joined";
    }));
    for (const std::string& m : listener.Messages()) EXPECT_FALSE(IsPing(m));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10s), 1);
    EXPECT_TRUE(listener.WaitFor([](const std::string& m) { return m == "STOPPING=1"; }));
    // No game ran, so no game ended.
    for (const Status& s : Statuses(listener)) EXPECT_NE(s.state, "over");
}

// A server on a free port under the stand-in manager, with no watchdog.
struct ManagedServer {
    ManagedServer() {
        server.SetEnvironment("NOTIFY_SOCKET", listener.name());
        server.SetEnvironment("WATCHDOG_USEC", std::nullopt);
        started = listener.bound() && server.StartOnFreePort();
    }
    NotifyListener listener;
    ServerProcess server;
    bool started = false;
};

// Both players gone inside the confirmation window: nobody is left to
// confirm, and the status says the server waits again.
TEST(NotifyE2E, EveryoneGoneInTheWindowIsWaiting) {
    ManagedServer managed;
    ASSERT_TRUE(managed.started);
    NotifyListener& listener = managed.listener;
    ServerProcess& server = managed.server;
    TestClient a(server.port()), b(server.port());
    ASSERT_TRUE(OpenWindowForTwo(server, a, b));
    ASSERT_TRUE(listener.WaitFor([](const std::string& m) {
        auto s = ParseStatus(m);
        return s && s->state == "confirming" && s->players == 2;
    }));
    a.Send(QuitPacket(0, 0));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "player 0 pulls out"));
    b.Send(QuitPacket(0, 1));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "player 1 pulls out"));
    // The last status goes from confirming to waiting.
    auto last_is_waiting = [&](const std::string&) {
        std::vector<Status> all = Statuses(listener);
        return !all.empty() && all.back().state != "confirming";
    };
    ASSERT_TRUE(listener.WaitFor(last_is_waiting));
    std::vector<Status> statuses = Statuses(listener);
    EXPECT_EQ(statuses.back().text, "Waiting for players: 0 of 2 joined");
    EXPECT_EQ(statuses.back().state, "waiting");
    EXPECT_EQ(statuses.back().players, 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10s), 1);
}

// A player that stops sending stalls the game: with no idle limit and no
// watchdog the status still says, within seconds, whom the game waits for
// and how long; once it sends again the status is the plain one.
TEST(NotifyE2E, AStalledGameSaysWhomItWaitsFor) {
    ManagedServer managed;
    ASSERT_TRUE(managed.started);
    NotifyListener& listener = managed.listener;
    ServerProcess& server = managed.server;
    SimClient a(SimClientConfig{.server_port = server.port()});
    SimClient b(SimClientConfig{.server_port = server.port()});
    ASSERT_TRUE(RunSimClients(
        {&a, &b}, [&] { return a.received_up_to() >= 20 && b.received_up_to() >= 20; }, 30s));
    const std::regex stalled(
        "In game: 2 players, tic ([0-9]+), waiting ([0-9]+) s for player ([0-9])");
    auto stalled_status = [&] {
        for (const Status& s : Statuses(listener))
            if (std::regex_match(s.text, stalled)) return std::optional<Status>(s);
        return std::optional<Status>();
    };
    // Only a goes on; b is silent.
    ASSERT_TRUE(RunSimClients(
        {&a}, [&] { return stalled_status().has_value(); }, 20s));
    Status seen = *stalled_status();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(seen.text, m, stalled));
    EXPECT_EQ(seen.state, "in-game");
    EXPECT_EQ(seen.players, 2);
    EXPECT_GE(std::stoi(m[2]), 3);
    EXPECT_EQ(std::stoi(m[3]), b.slot());
    // The seconds go on counting while the game stands.
    ASSERT_TRUE(RunSimClients(
        {&a},
        [&] {
            for (const Status& s : Statuses(listener)) {
                std::smatch later;
                if (std::regex_match(s.text, later, stalled) && std::stoi(later[2]) >= 5)
                    return true;
            }
            return false;
        },
        20s));
    size_t before = Statuses(listener).size();
    ASSERT_TRUE(RunSimClients(
        {&a, &b},
        [&] {
            std::vector<Status> all = Statuses(listener);
            for (size_t i = before; i < all.size(); ++i)
                if (std::regex_match(all[i].text, std::regex("In game: 2 players, tic [0-9]+")))
                    return true;
            return false;
        },
        20s));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10s), 1);
}

// Digits replaced, so runs that differ only in ports, times and counts
// compare equal.
std::string WithoutDigits(const std::string& text) {
    return std::regex_replace(text, std::regex("[0-9]+"), "#");
}

// Everything a one-player game prints, with the status lines taken out
// (how many there are depends on how many passes the loop made).
struct Console {
    std::string out, err;
    int status = -1;
};

Console PlayOnePlayerGame(const std::optional<std::string>& notify_socket) {
    ServerProcess server;
    server.SetEnvironment("NOTIFY_SOCKET", notify_socket);
    server.SetEnvironment("WATCHDOG_USEC",
                          notify_socket ? std::optional<std::string>("100000") : std::nullopt);
    Console console;
    if (!server.StartOnFreePort({"-N", "1", "-v"})) return console;
    SimClient client(SimClientConfig{.server_port = server.port(), .quit_tic = 40});
    if (!RunSimClients(
            {&client}, [&] { return client.shut_down(); }, 30s))
        return console;
    console.status = server.WaitExit(10s).value_or(-1);
    // How often the readiness line repeats depends on how many passes the
    // window takes, which timing decides: runs of one line count once.
    std::string previous;
    for (const std::string& line : server.Lines(Stream::Out)) {
        if (line == previous) continue;
        console.out += WithoutDigits(line) + "\n";
        previous = line;
    }
    for (const std::string& line : server.Lines(Stream::Err))
        if (line.rfind("Player states: [", 0) != 0) console.err += line + "\n";
    return console;
}

TEST(NotifyE2E, ConsoleOutputIsTheSameWithOrWithoutAManager) {
    Console plain = PlayOnePlayerGame(std::nullopt);
    ASSERT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("Game over: "), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err, "");

    NotifyListener listener;
    ASSERT_TRUE(listener.bound());
    struct Case {
        const char* what;
        std::string socket;
    };
    for (const Case& c : {Case{"listening manager", listener.name()},
                          Case{"socket nobody listens on", "/nonexistent-lumdra-dir/notify"},
                          Case{"not an address", "relative/notify"}}) {
        SCOPED_TRACE(c.what);
        Console managed = PlayOnePlayerGame(c.socket);
        EXPECT_EQ(managed.status, 0);
        EXPECT_EQ(managed.out, plain.out);
        EXPECT_EQ(managed.err, plain.err);
    }
    EXPECT_TRUE(listener.WaitFor([](const std::string& m) { return m == "STOPPING=1"; }));
}

}  // namespace
