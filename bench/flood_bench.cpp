// The tic round trip of a live four-player game on a loopback port, with
// and without a flood from another socket on the host: unknown packet types,
// datagrams with a bad checksum, wad requests, joins. Each round every
// player sends its command for the next tic and waits until it comes back;
// the time from the last send to each client's receipt is the round trip.
// A flood thread sends at the given rate for the whole measured part.
//
//   flood_bench [--rounds N] [--rate PER_SECOND] [--floods none,garbage,...]
//   (--help lists them)
//
// Prints, per flood, the round trip's median, 99th and 99.9th percentile
// and maximum in microseconds, rounds per second, the datagrams the flood
// sent, the server's CPU time per round and the lines it printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_options.h"
#include "bench/bench_process.h"
#include "client/packets.h"

namespace {

constexpr const char kFloodKinds[] = "none,garbage,badsum,wad,join";

struct Options {
    long rounds = 20000;
    double rate = 10000;
    WordList floods{kFloodKinds, {"none", "garbage", "badsum", "wad", "join"}, 5};
};

bool ParseOptions(int argc, char** argv, Options& o) {
    const BenchOption table[] = {
        {"--rounds", "N", &o.rounds, 1, 1e7, "rounds per flood (20000)"},
        {"--rate", "PER_SECOND", &o.rate, 1, 1e6, "datagrams the flood sends a second (10000)"},
        {"--floods", "LIST", &o.floods, 0, 0, "of none,garbage,badsum,wad,join (all)"},
    };
    return ParseBenchOptions(argc, argv, "flood_bench", table);
}

Bytes FloodDatagram(const std::string& kind, long i) {
    if (kind == "badsum") {
        Bytes p = GoPacket(static_cast<uint8_t>(i % kMaxSlots));
        p[0] ^= 0x5a;
        return p;
    }
    if (kind == "wad") return WadRequestPacket(0, "nope.wad");
    if (kind == "join") return JoinPacket();
    Bytes body(static_cast<size_t>(i % 32), static_cast<uint8_t>(i));
    return MakePacket(static_cast<uint8_t>(11 + i % 200), static_cast<int32_t>(i), body);
}

// Sends `kind` to the server at `rate` a second until `stop`; counts what it
// sent. Answers (to wad requests) are read and dropped.
void Flood(const std::string& kind, int port, double rate, const std::atomic<bool>& stop,
           std::atomic<long>& sent) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    auto start = BenchClock::now();
    long n = 0;
    uint8_t sink[10000];
    while (!stop.load(std::memory_order_relaxed)) {
        double elapsed = std::chrono::duration<double>(BenchClock::now() - start).count();
        long due = static_cast<long>(elapsed * rate) + 1;
        for (int k = 0; k < 256 && n < due; ++k, ++n) {
            Bytes p = FloodDatagram(kind, n);
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
        if (n >= due) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sent = n;
    close(fd);
}

// Plays `rounds` rounds; false when a tic did not come back.
bool PlayRounds(BenchGame& game, long rounds, std::vector<float>& delays) {
    std::vector<pollfd> fds;
    for (long r = 0; r < rounds; ++r) {
        int32_t tic = game.next_tic;
        SendNextTic(game);
        if (!AwaitTic(game, tic, fds, delays)) {
            fprintf(stderr, "flood_bench: tic %d did not come back\n", tic);
            return false;
        }
    }
    return true;
}

long Lines(const std::string& text) {
    long n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

bool RunOne(const Options& o, const std::string& kind) {
    BenchChild child;
    BenchGame game;
    int port = child.StartOnFreePort(LUMDRA_SERVER_PATH, {"-N", std::to_string(kMaxSlots)});
    if (port == 0 || !child.WaitForBanner(std::chrono::seconds(10))) {
        fprintf(stderr, "flood_bench: could not start %s\n", LUMDRA_SERVER_PATH);
        return false;
    }
    game.port = port;
    std::vector<BenchGame*> games{&game};
    if (!StartServerGames(games, kMaxSlots, std::chrono::seconds(20))) {
        fprintf(stderr, "flood_bench: the game did not start\n");
        return false;
    }
    std::vector<float> delays;
    if (!PlayRounds(game, std::min(o.rounds, 500L), delays)) return false;
    delays.clear();

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood;
    if (kind != "none")
        flood = std::thread(Flood, kind, port, o.rate, std::cref(stop), std::ref(sent));
    // The flood gets going before the measured rounds.
    if (kind != "none") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.WaitForOutput("\x01", std::chrono::milliseconds(100));  // take what it printed so far
    long lines_before = Lines(child.output());
    auto start = BenchClock::now();
    rusage usage{};
    bool ok = PlayRounds(game, o.rounds, delays);
    double wall = std::chrono::duration<double>(BenchClock::now() - start).count();
    child.WaitForOutput("\x01", std::chrono::milliseconds(100));
    long lines = Lines(child.output()) - lines_before;
    stop = true;
    if (flood.joinable()) flood.join();
    child.Signal(SIGTERM);
    child.Reap(std::chrono::seconds(10), usage);
    if (!ok) return false;
    Spread sp = SpreadOf(delays);
    double cpu = (UserSeconds(usage) + SystemSeconds(usage)) * 1e6 / static_cast<double>(o.rounds);
    printf("%-8s %8.1f %8.1f %8.1f %9.1f %9.0f %9ld %9.1f %6ld\n", kind.c_str(), sp.median, sp.p99,
           sp.p999, sp.max, static_cast<double>(o.rounds) / wall, sent.load(), cpu, lines);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    signal(SIGPIPE, SIG_IGN);
    printf("%s; %ld rounds of a four-player game per flood, floods at %.0f a second\n",
           MachineDescription().c_str(), o.rounds, o.rate);
    printf("%-8s %8s %8s %8s %9s %9s %9s %9s %6s\n", "flood", "med us", "p99 us", "p99.9 us",
           "max us", "rounds/s", "flood", "srv us/rd", "lines");
    for (const char* kind : o.floods)
        if (!RunOne(o, kind)) return 1;
    return 0;
}
