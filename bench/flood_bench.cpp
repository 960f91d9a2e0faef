// The tic round trip of a live four-player game on a loopback port, with
// and without a flood from another socket on the host: unknown packet types,
// datagrams with a bad checksum, wad requests, joins. Each round every
// player sends its command for the next tic and waits until it comes back;
// the time from the last send to each client's receipt is the round trip.
// A flood thread sends at the given rate for the whole measured part. Each
// flood runs with the server's larger receive buffer ("large") and with the
// system's default ("default": the server's request undone by a preloaded
// shim, bench/default_rcvbuf.cpp).
//
//   flood_bench [--rounds N] [--rate PER_SECOND] [--burst N]
//               [--floods none,garbage,...] [--buffers large,default]
//   (--help lists them)
//
// Prints, per buffer and flood, the round trip's median, 99th and 99.9th
// percentile and maximum in microseconds, rounds per second, the datagrams
// the flood sent, the datagrams the kernel dropped at the server's socket
// (its receive buffer full), the server's CPU time per round and the lines
// it printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_options.h"
#include "bench/bench_process.h"
#include "client/packets.h"

namespace {

constexpr const char kFloodKinds[] = "none,garbage,badsum,wad,join";

constexpr const char kBuffers[] = "large,default";

struct Options {
    long rounds = 20000;
    double rate = 10000;
    long burst = 256;
    long flooders = 1;
    WordList floods{kFloodKinds, {"none", "garbage", "badsum", "wad", "join"}, 5};
    WordList buffers{kBuffers, {"large", "default"}, 2};
};

bool ParseOptions(int argc, char** argv, Options& o) {
    const BenchOption table[] = {
        {"--rounds", "N", &o.rounds, 1, 1e7, "rounds per flood (20000)"},
        {"--rate", "PER_SECOND", &o.rate, 1, 1e7, "datagrams the flood sends a second (10000)"},
        {"--burst", "N", &o.burst, 1, 65536, "datagrams the flood sends at a time (256)"},
        {"--flooders", "N", &o.flooders, 1, 16, "threads sharing the flood's rate (1)"},
        {"--floods", "LIST", &o.floods, 0, 0, "of none,garbage,badsum,wad,join (all)"},
        {"--buffers", "LIST", &o.buffers, 0, 0,
         "the server's receive buffer: large (its own), default (the system's) (both)"},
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
void Flood(const std::string& kind, int port, double rate, long burst,
           const std::atomic<bool>& stop, std::atomic<long>& sent) {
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
        for (long k = 0; k < burst && n < due; ++k, ++n) {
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

// Datagrams the kernel has dropped at the UDP socket bound to `port` (its
// receive buffer was full): the last field of its line in /proc/net/udp or
// udp6; -1 when there is none.
long KernelDrops(int port) {
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, field, last;
            fields >> slot >> local;
            if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
            while (fields >> field) last = field;
            return strtol(last.c_str(), nullptr, 10);
        }
    }
    return -1;
}

long Lines(const std::string& text) {
    long n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

bool RunOne(const Options& o, const std::string& buffer, const std::string& kind) {
    BenchChild child;
    BenchGame game;
    if (buffer == "default") child.SetEnvironment({{"LD_PRELOAD", DEFAULT_RCVBUF_SHIM_PATH}});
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
    std::vector<std::atomic<long>> sent_by(static_cast<size_t>(o.flooders));
    std::vector<std::thread> floods;
    if (kind != "none")
        for (std::atomic<long>& sent : sent_by)
            floods.emplace_back(Flood, kind, port, o.rate / static_cast<double>(o.flooders),
                                o.burst, std::cref(stop), std::ref(sent));
    // The flood gets going before the measured rounds.
    if (kind != "none") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.WaitForOutput("\x01", std::chrono::milliseconds(100));  // take what it printed so far
    long lines_before = Lines(child.output());
    long drops_before = KernelDrops(port);
    auto start = BenchClock::now();
    rusage usage{};
    bool ok = PlayRounds(game, o.rounds, delays);
    double wall = std::chrono::duration<double>(BenchClock::now() - start).count();
    child.WaitForOutput("\x01", std::chrono::milliseconds(100));
    long lines = Lines(child.output()) - lines_before;
    long drops = KernelDrops(port) - drops_before;
    stop = true;
    long sent = 0;
    for (size_t i = 0; i < floods.size(); ++i) {
        floods[i].join();
        sent += sent_by[i].load();
    }
    child.Signal(SIGTERM);
    child.Reap(std::chrono::seconds(10), usage);
    // A tic lost under the flood ends the game (these clients never ask
    // for a resend): the row says so, and the next flood runs.
    if (!ok) {
        printf("%-8s %-8s a tic was lost after %zu rounds; the flood sent %ld, the kernel "
               "dropped %ld at the server's socket\n",
               buffer.c_str(), kind.c_str(), delays.size() / kMaxSlots, sent, drops);
        return true;
    }
    Spread sp = SpreadOf(delays);
    double cpu = (UserSeconds(usage) + SystemSeconds(usage)) * 1e6 / static_cast<double>(o.rounds);
    printf("%-8s %-8s %8.1f %8.1f %8.1f %9.1f %9.0f %9ld %9ld %9.1f %6ld\n", buffer.c_str(),
           kind.c_str(), sp.median, sp.p99, sp.p999, sp.max, static_cast<double>(o.rounds) / wall,
           sent, drops, cpu, lines);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    signal(SIGPIPE, SIG_IGN);
    printf("%s; %ld rounds of a four-player game per flood, floods at %.0f a second\n",
           MachineDescription().c_str(), o.rounds, o.rate);
    printf("%-8s %-8s %8s %8s %8s %9s %9s %9s %9s %9s %6s\n", "buffer", "flood", "med us", "p99 us",
           "p99.9 us", "max us", "rounds/s", "flood", "dropped", "srv us/rd", "lines");
    for (const char* buffer : o.buffers)
        for (const char* kind : o.floods)
            if (!RunOne(o, buffer, kind)) return 1;
    return 0;
}
