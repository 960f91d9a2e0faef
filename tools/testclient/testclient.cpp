// lumdra_testclient: checks a server from outside the way its players meet
// it. It joins the players the server waits for, plays a short game in
// lockstep at the game's pace, quits, and reports what it saw: the slots and
// the setup it was given, the tics relayed to each player, whether every
// player received the same commands for every tic, and the tic round trip.
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/packets.h"
#include "client/sim_client.h"
#include "client/stats.h"
#include "client/test_client.h"
#include "net/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses; the man page lists them.
enum ExitStatus {
    kExitClean = 0,     // the game was played cleanly
    kExitFaulty = 1,    // a game was played, but not cleanly
    kExitUsage = 2,     // bad command line, unknown host, or no socket
    kExitNoAnswer = 3,  // nothing answered at the address and port
    kExitFull = 4,      // the server answers, but its slots are taken
    kExitInGame = 5,    // the server answers, but a game is running
    kExitShutDown = 6,  // the server shut the game down before its end
};

struct Options {
    std::string host;
    int port = 5030;
    int players = 0;       // 0: as many as the server waits for
    int tics = 175;        // five seconds at the game's pace
    int rate = 35;         // tics per second; 0: as fast as lockstep allows
    int wait_seconds = 5;  // how long in all to wait for the server to answer
    bool quiet = false;    // errors only
};

// The report on standard output, which -q leaves out.
[[gnu::format(printf, 2, 3)]] void Say(const Options& options, const char* format, ...) {
    if (options.quiet) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void Usage(FILE* out) {
    std::fprintf(
        out, "Usage: lumdra_testclient [options] HOST [PORT]\n"
             "Plays a short game against a lumdra_server at HOST (PORT 5030 unless given)\n"
             "and reports whether every player received the same commands for every tic.\n"
             "\n"
             "It joins as many players as the server waits for and so takes the server's\n"
             "slots: use it on a server that nobody is playing on.\n"
             "\n"
             "  -n players  players to join, 1 to 4 (default: as many as the server waits for)\n"
             "  -t tics     tics to play, 1 to 1000000 (default 175)\n"
             "  -r rate     tics per second, 0 to 1000; 0 plays as fast as lockstep allows\n"
             "              (default 35, the game's pace)\n"
             "  -w seconds  how long in all to wait for the server to answer before saying\n"
             "              it is absent, full or in a game, 1 to 60 (default 5)\n"
             "  -q          print nothing but errors (the exit status tells the outcome)\n"
             "  -V, --version  print the version and exit\n"
             "  -h, --help     print this help and exit\n"
             "\n"
             "Exit status: 0 the game was played cleanly; 1 it was not (lost tics, players\n"
             "out of step, no end); 2 bad command line; 3 no answer; 4 the server is full;\n"
             "5 a game is already running; 6 the server shut the game down before its end.\n");
}

// A whole decimal number within [low, high], or nullopt.
std::optional<int> Number(const char* text, int low, int high) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// Reads the command line; returns an exit status to end with, or nullopt.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
    struct Limit {
        char letter;
        int* target;
        int low, high;
    };
    const std::array<Limit, 4> limits{{{'n', &options.players, 1, kMaxSlots},
                                       {'t', &options.tics, 1, 1000000},
                                       {'r', &options.rate, 0, 1000},
                                       {'w', &options.wait_seconds, 1, 60}}};
    const std::array<option, 3> long_options{{{"help", no_argument, nullptr, 'h'},
                                              {"version", no_argument, nullptr, 'V'},
                                              {nullptr, 0, nullptr, 0}}};
    opterr = 0;
    for (int i = 0; i < 100; ++i) {
        int c = getopt_long(argc, argv, "+n:t:r:w:qVh", long_options.data(), nullptr);
        if (c == -1) break;
        if (c == 'h') {
            Usage(stdout);
            return kExitClean;
        }
        if (c == 'V') {
            std::printf("lumdra_testclient %s\n", LUMDRA_VERSION);
            return kExitClean;
        }
        if (c == 'q') {
            options.quiet = true;
            continue;
        }
        if (c == '?' || c == ':') {
            if (optopt != 0 &&
                std::string("ntrw").find(static_cast<char>(optopt)) != std::string::npos)
                std::fprintf(stderr, "lumdra_testclient: option -%c needs a value\n", optopt);
            else if (optopt != 0)
                std::fprintf(stderr, "lumdra_testclient: unknown option -%c\n", optopt);
            else  // a long option it does not know
                std::fprintf(stderr, "lumdra_testclient: unknown option %s\n", argv[optind - 1]);
            Usage(stderr);
            return kExitUsage;
        }
        for (const Limit& limit : limits) {
            if (limit.letter != c) continue;
            std::optional<int> value = Number(optarg, limit.low, limit.high);
            if (!value) {
                std::fprintf(stderr,
                             "lumdra_testclient: -%c takes a number from %d to %d, not '%s'\n", c,
                             limit.low, limit.high, optarg);
                return kExitUsage;
            }
            *limit.target = *value;
        }
    }
    int left = argc - optind;
    if (left < 1 || left > 2) {
        std::fprintf(stderr, "lumdra_testclient: %s\n",
                     left < 1 ? "name the server's HOST" : "too many arguments");
        Usage(stderr);
        return kExitUsage;
    }
    options.host = argv[optind];
    if (left == 2) {
        std::optional<int> port = Number(argv[optind + 1], 1, 65535);
        if (!port) {
            std::fprintf(stderr, "lumdra_testclient: PORT is a number from 1 to 65535, not '%s'\n",
                         argv[optind + 1]);
            return kExitUsage;
        }
        options.port = *port;
    }
    return std::nullopt;
}

// The host's address: an IPv4 or IPv6 literal, or a name (its first
// address, IPv4 or IPv6, as the resolver orders them).
std::optional<PeerAddress> Resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::fprintf(stderr, "lumdra_testclient: cannot find the address of %s: %s\n", host.c_str(),
                     gai_strerror(rc));
        return std::nullopt;
    }
    SocketAddress address{};
    socklen_t length = std::min<socklen_t>(found->ai_addrlen, sizeof address);
    std::memcpy(&address, found->ai_addr, length);
    freeaddrinfo(found);
    return FromSocketAddress(address, length);
}

// A wad request naming `slot`, for a wad no server holds, with the slot
// number in its tic.
Bytes SlotProbe(int slot) {
    Bytes body{static_cast<uint8_t>(slot)};
    for (char c : std::string_view("lumdra.probe")) body.push_back(static_cast<uint8_t>(c));
    body.push_back(0);
    return MakePacket(PKT_WAD, slot, body);
}

// Every slot a server has, as FreeSlots asks by default.
constexpr std::array<bool, kMaxSlots> kEverySlot = [] {
    std::array<bool, kMaxSlots> every{};
    every.fill(true);
    return every;
}();

// Asks which of the slots in `asked` are free, without taking any: the
// server answers a wad request only while the slot it names is free, and its
// "not available" answer carries the request's tic, which names the slot
// asked about. A server answers one address only a few such requests at
// once and then about one a second, so few are sent: the slots asked about,
// and in later rounds only those not yet seen free.
// Returns nullopt when nothing answers within `wait`.
std::optional<std::array<bool, kMaxSlots>> FreeSlots(
    TestClient& socket, std::chrono::milliseconds wait,
    std::array<bool, kMaxSlots> asked = kEverySlot) {
    std::array<bool, kMaxSlots> free{};
    bool answered = false;
    auto deadline = Clock::now() + wait;
    for (int round = 0; round < 20 && Clock::now() < deadline; ++round) {
        for (int s = 0; s < kMaxSlots; ++s)
            if (asked[static_cast<size_t>(s)] && !free[static_cast<size_t>(s)])
                socket.Send(SlotProbe(s));
        // Answers come at once; a quiet second after a round means that no
        // more will come for that round.
        auto round_end = std::min(deadline, Clock::now() + (answered ? 300ms : 1000ms));
        for (int i = 0; i < 100; ++i) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(round_end - Clock::now());
            if (left.count() <= 0) break;
            std::optional<Bytes> reply = socket.ReceiveType(PKT_WAD, left);
            if (!reply) break;
            answered = true;
            int32_t s = TicOf(*reply);
            if (reply->size() == kWadEmptyReplyLength && s >= 0 && s < kMaxSlots)
                free[static_cast<size_t>(s)] = true;
        }
        if (answered && round >= 1) break;  // a second round catches a lost answer
    }
    if (!answered) return std::nullopt;
    return free;
}

// Gives a slot back before the game: a PKT_QUIT from the slot's own socket,
// repeated until the slot shows as free, a bounded number of times.
void PullOut(const std::function<void(const Bytes&)>& send, int slot, TestClient& prober) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        send(QuitPacket(0, static_cast<uint8_t>(slot)));
        std::array<bool, kMaxSlots> asked{};
        asked[static_cast<size_t>(slot)] = true;
        std::optional<std::array<bool, kMaxSlots>> free = FreeSlots(prober, 1500ms, asked);
        if (free && (*free)[static_cast<size_t>(slot)]) return;
    }
    std::fprintf(stderr, "lumdra_testclient: player %d may still hold its slot\n", slot);
}

// The first join found no slot: tells apart a server that does not answer,
// one whose slots are taken and one that is in a game, asking for at most
// `wait`.
int Diagnose(const Options& options, const PeerAddress& host, std::chrono::milliseconds wait) {
    TestClient prober(options.port, host);
    std::optional<std::array<bool, kMaxSlots>> free = FreeSlots(prober, wait);
    if (!free) {
        std::fprintf(stderr,
                     "lumdra_testclient: no answer from %s port %d: no server there, the port is "
                     "filtered, or all four slots are taken\n",
                     options.host.c_str(), options.port);
        return kExitNoAnswer;
    }
    // A server gives no slot at or above its player count, so from outside
    // a full server waiting for its game looks like one whose game is
    // running: both take no join, and their free slots are those above the
    // game's.
    int taken = 0;
    for (bool f : *free) taken += !f;
    std::fprintf(stderr,
                 "lumdra_testclient: the server answers but takes no players: the %d slot%s of "
                 "its game %s taken: players wait for it, or a game is running\n",
                 taken, taken == 1 ? "" : "s", taken == 1 ? "is" : "are");
    return kExitInGame;
}

std::string SlotList(const std::vector<std::unique_ptr<SimClient>>& clients) {
    std::string text;
    for (const auto& c : clients) {
        if (!text.empty()) text.push_back(' ');
        text.append(std::to_string(c->slot()));
    }
    return text;
}

void PrintSetup(const Options& options, const Bytes& setup) {
    const uint8_t* r = &setup[SETUP_RECORD];
    Say(options,
        "Setup: players %d, skill %d, opt_e %d, opt_l %d, mode %d, compatibility_level %d, "
        "opt_t %d, extra_tics %d\n",
        r[SR_PLAYERS], r[SR_SKILL], r[SR_OPT_E], r[SR_OPT_L], r[SR_MODE], r[SR_COMPATIBILITY_LEVEL],
        r[SR_OPT_T], r[SR_EXTRA_TICS]);
    const uint8_t* go = r + SR_GAME_OPTIONS;
    Say(options, "game_options:");
    for (size_t i = 0; i < kGameOptionCount; ++i) Say(options, " %d", go[i]);
    Say(options, "\n");
    uint32_t stamp = 0;  // most significant byte first
    for (size_t i = 0; i < 4; ++i) stamp = stamp << 8 | go[OPTION_TIMESTAMP + i];
    std::time_t when = static_cast<std::time_t>(stamp);
    std::tm utc{};
    char text[32] = "?";
    if (gmtime_r(&when, &utc) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    Say(options, "Server started: %s UTC\n", text);

    int count = r[SR_WAD_COUNT];
    std::string wads;
    size_t at = SETUP_WAD_NAMES;
    for (int i = 0; i < count && at < setup.size(); ++i) {
        size_t end = at;
        while (end < setup.size() && setup[end] != 0) ++end;
        if (!wads.empty()) wads.append(", ");
        wads.append(setup.begin() + static_cast<long>(at), setup.begin() + static_cast<long>(end));
        at = end + 1;
    }
    Say(options, "Wads: %s\n", count == 0 ? "none" : wads.c_str());
}

// Round trip of each tic: from the moment the last player made it to the
// moment each player received it back. The first `skip` tics are left out,
// since they are made before the game starts.
std::vector<double> RoundTrips(const std::vector<SimClient*>& clients, int tics, int skip) {
    std::vector<double> samples;
    for (int t = skip; t < tics; ++t) {
        Clock::time_point last_made{};
        bool complete = true;
        for (const SimClient* c : clients) {
            if (static_cast<size_t>(t) >= c->made_at().size()) complete = false;
            else last_made = std::max(last_made, c->made_at()[static_cast<size_t>(t)]);
        }
        if (!complete) continue;
        for (const SimClient* c : clients) {
            if (static_cast<size_t>(t) >= c->received_at().size()) continue;
            std::chrono::duration<double, std::milli> rtt =
                c->received_at()[static_cast<size_t>(t)] - last_made;
            samples.push_back(std::max(0.0, rtt.count()));
        }
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// Whether every client's socket is open; says why not when one is not.
bool SocketsOpen(const std::vector<std::unique_ptr<SimClient>>& clients) {
    for (const auto& c : clients) {
        if (c->open_error() == 0) continue;
        std::fprintf(stderr, "lumdra_testclient: cannot open a UDP socket: %s\n",
                     std::strerror(c->open_error()));
        return false;
    }
    return true;
}

int Play(const Options& options, const PeerAddress& host) {
    const std::chrono::milliseconds wait = std::chrono::seconds(options.wait_seconds);
    // -w bounds the whole wait for the server's answer: most of it for the
    // first join, the rest for finding out why none came.
    const Clock::time_point answer_deadline = Clock::now() + wait;
    SimClientConfig config{
        .server_port = options.port,
        .quit_tic = options.tics,
        .retry = 50ms,
        .ready_on_join = false,
        .server_address = host,
        .tic_interval = options.rate > 0 ? std::chrono::microseconds(1000000 / options.rate)
                                         : std::chrono::microseconds(0),
    };
    std::vector<std::unique_ptr<SimClient>> clients;
    clients.push_back(std::make_unique<SimClient>(config));
    if (!SocketsOpen(clients)) return kExitUsage;
    auto all = [&clients] {
        std::vector<SimClient*> out;
        for (auto& c : clients) out.push_back(c.get());
        return out;
    };

    Say(options, "lumdra_testclient: server %s port %d\n", options.host.c_str(), options.port);
    std::fflush(stdout);
    if (!RunSimClients(
            all(), [&] { return clients[0]->joined(); }, wait * 3 / 5)) {
        clients.clear();
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(answer_deadline - Clock::now());
        return Diagnose(options, host, std::max(left, std::chrono::milliseconds(200)));
    }
    const Bytes setup = clients[0]->setup();
    int expected = setup[SETUP_RECORD + SR_PLAYERS];
    int players = options.players > 0 ? options.players : expected;
    if (players < 1 || players > kMaxSlots) {
        std::fprintf(stderr, "lumdra_testclient: the server waits for %d players; give -n\n",
                     expected);
        TestClient prober(options.port, host);
        PullOut([&](const Bytes& p) { clients[0]->Send(p); }, clients[0]->slot(), prober);
        return kExitFaulty;
    }
    for (int i = 1; i < players; ++i) clients.push_back(std::make_unique<SimClient>(config));
    if (!SocketsOpen(clients)) {
        TestClient prober(options.port, host);
        PullOut([&](const Bytes& p) { clients[0]->Send(p); }, clients[0]->slot(), prober);
        return kExitUsage;
    }
    auto joined = [&] {
        return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->joined(); });
    };
    if (!RunSimClients(all(), joined, wait)) {
        // Others hold the rest of the slots: give back the ones taken.
        TestClient prober(options.port, host);
        int got = 0;
        for (auto& c : clients) {
            if (!c->joined()) continue;
            ++got;
            SimClient* held = c.get();
            PullOut([held](const Bytes& p) { held->Send(p); }, held->slot(), prober);
        }
        std::fprintf(stderr,
                     "lumdra_testclient: the server is full: %d of %d players found a slot, "
                     "others hold the rest\n",
                     got, players);
        return kExitFull;
    }
    Say(options, "Joined %d player%s: slot%s %s\n", players, players == 1 ? "" : "s",
        players == 1 ? "" : "s", SlotList(clients).c_str());
    PrintSetup(options, setup);
    if (players != expected)
        Say(options, "Note: the server waits for %d players, %d joined\n", expected, players);
    std::fflush(stdout);

    for (auto& c : clients) c->SayReady();
    auto started = [&] {
        return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->started(); });
    };
    if (!RunSimClients(all(), started, wait + 5s)) {
        std::fprintf(stderr, "lumdra_testclient: the game did not start within %d seconds\n",
                     options.wait_seconds + 5);
        return kExitFaulty;
    }
    if (options.rate > 0)
        Say(options, "Playing %d tics at %d tics per second\n", options.tics, options.rate);
    else Say(options, "Playing %d tics as fast as lockstep allows\n", options.tics);
    std::fflush(stdout);

    const bool tty = !options.quiet && isatty(STDOUT_FILENO) == 1;
    const int32_t tics = options.tics;
    auto lowest = [&] {
        int32_t low = INT32_MAX;
        for (auto& c : clients) low = std::min(low, c->received_up_to());
        return low;
    };
    Clock::time_point shown{};
    auto finished = [&] {
        if (tty && Clock::now() >= shown + 200ms) {
            shown = Clock::now();
            Say(options, "\r  tic %d of %d", std::min(lowest(), tics), tics);
            std::fflush(stdout);
        }
        bool any_shut =
            std::any_of(clients.begin(), clients.end(), [](auto& c) { return c->shut_down(); });
        if (any_shut && lowest() < tics) return true;  // stopped before its end
        // The last quit ends the server, which says PKT_SHUTDOWN instead of
        // relaying it.
        return lowest() >= tics && std::all_of(clients.begin(), clients.end(), [](auto& c) {
                   return c->quit_taken() || c->shut_down();
               });
    };
    double expected_seconds = options.rate > 0 ? double(options.tics) / options.rate : 0;
    auto limit = std::chrono::milliseconds(static_cast<long>(expected_seconds * 2000)) + 30s;
    bool ended = RunSimClients(all(), finished, limit);
    if (tty) Say(options, "\r%30s\r", "");

    std::vector<SimClient*> list = all();
    Say(options, "Tics relayed:");
    for (SimClient* c : list)
        Say(options, " player %d %d%s", c->slot(), c->received_up_to(),
            c == list.back() ? "\n" : ",");
    bool shut_early = lowest() < tics && std::any_of(list.begin(), list.end(),
                                                     [](SimClient* c) { return c->shut_down(); });
    int32_t checked = std::min(lowest(), tics);
    std::string faults = LockstepFaults(list, checked);
    if (faults.empty())
        Say(options, "Lockstep: every player received identical commands for all %d tics\n",
            checked);
    else Say(options, "Lockstep: FAULT: %s\n", faults.c_str());
    std::vector<double> rtt = RoundTrips(list, checked, config.lead);
    if (!rtt.empty())
        Say(options, "Tic round trip: median %.2f ms, p99 %.2f ms (%zu samples)\n",
            Percentile(rtt, 0.5), Percentile(rtt, 0.99), rtt.size());
    std::fflush(stdout);

    if (shut_early) {
        std::fprintf(
            stderr,
            "lumdra_testclient: the server shut the game down (PKT_SHUTDOWN) at tic %d of %d\n",
            lowest(), tics);
        return kExitShutDown;
    }
    if (!ended) {
        std::fprintf(stderr, "lumdra_testclient: the game did not end within %ld seconds\n",
                     static_cast<long>(
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        return kExitFaulty;
    }
    if (!faults.empty()) return kExitFaulty;
    Say(options, "Game played cleanly.\n");
    return kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (std::optional<int> status = ParseOptions(argc, argv, options)) return *status;
    std::optional<PeerAddress> host = Resolve(options.host);
    if (!host) return kExitUsage;
    return Play(options, *host);
}
