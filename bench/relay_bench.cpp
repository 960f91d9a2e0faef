// The relay's cost per loop pass, in process: four players over the fake
// transport, each sending one tic per pass, the server draining and
// dispatching them and ending the pass as its loop does. Reports speed,
// bytes sent, the server's heap allocations per pass and peak RSS for a
// plain game, one with extra tics and one with a client running far ahead.
//
//   relay_bench [tics]      (default 200000 tics per variant)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "server/loop.h"
#include "tests/support/fake_transport.h"
#include "client/packets.h"

// Heap counting: every allocation made while g_counting is set is counted.
// The bench switches it on only around the server's own work.
namespace {
bool g_counting = false;
uint64_t g_allocations = 0;
uint64_t g_allocated_bytes = 0;
uint64_t g_frees = 0;

void* CountedAlloc(size_t n) {
    if (g_counting) {
        ++g_allocations;
        g_allocated_bytes += n;
    }
    void* p = malloc(n != 0 ? n : 1);
    if (p == nullptr) {
        fputs("relay_bench: out of memory\n", stderr);
        abort();
    }
    return p;
}

void CountedFree(void* p) {
    if (p == nullptr) return;
    if (g_counting) ++g_frees;
    free(p);
}
}  // namespace

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPlayers = kMaxSlots;  // a full server

struct Variant {
    const char* name;
    int extra_tics;
    int ahead;  // tics player 0 stays ahead of the others
};

struct Result {
    int64_t passes = 0;
    int64_t datagrams_in = 0;
    int64_t datagrams_out = 0;
    int64_t backoffs = 0;
    uint64_t bytes_sent = 0;
    double server_seconds = 0;  // inside drain, dispatch and FinishPass
    double wall_seconds = 0;    // the whole run, simulated clients included
    uint64_t allocations = 0;   // the server's own, fake transport excluded
    uint64_t allocated_bytes = 0;
    uint64_t frees = 0;
    long peak_rss_kib = 0;
};

// What the fake transport allocates itself for k sends after a TakeSent:
// a copy of each datagram (its length in bytes) and the growth of its
// record of sends. Measured once, so it can be taken off each pass's counts.
struct FakeSendCost {
    std::vector<uint64_t> allocations, record_bytes, frees;
};

FakeSendCost MeasureFakeSendCost(size_t most) {
    FakeSendCost cost;
    fake::Reset();
    std::vector<uint8_t> datagram(kHeaderLength + 64);
    for (size_t k = 0; k <= most; ++k) {
        fake::TakeSent();
        uint64_t a = g_allocations, b = g_allocated_bytes, f = g_frees;
        g_counting = true;
        for (size_t i = 0; i < k; ++i) I_SendToChannel(datagram, -1);
        g_counting = false;
        cost.allocations.push_back(g_allocations - a);
        cost.record_bytes.push_back(g_allocated_bytes - b - k * datagram.size());
        cost.frees.push_back(g_frees - f);
    }
    fake::Reset();
    return cost;
}

// The server's console output goes to /dev/null while a variant runs, so
// the table stays readable; the writes are still made.
class QuietConsole {
public:
    QuietConsole() {
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    ~QuietConsole() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// One simulated client: the packet it sends is built in place each pass.
struct BenchClient {
    int slot = 0;
    int32_t next_tic = 0;        // next tic it sends
    int32_t received_up_to = 0;  // it has been sent every tic below this
    std::vector<uint8_t> packet;
};

// Builds a PKT_CLIENT_TICS for `count` tics from client.next_tic on.
void BuildTics(BenchClient& c, int count) {
    c.packet.resize(CLIENT_TICS_COMMANDS + static_cast<size_t>(count) * kTicCommandLength);
    PutHeader(c.packet, PKT_CLIENT_TICS, c.next_tic);
    PutU8(c.packet, CLIENT_TICS_COUNT, static_cast<uint8_t>(count));
    PutU8(c.packet, CLIENT_TICS_SLOT, static_cast<uint8_t>(c.slot));
    for (int k = 0; k < count; ++k) {
        TicCommand command = CommandFor(c.slot, c.next_tic + k);
        size_t at = CLIENT_TICS_COMMANDS + static_cast<size_t>(k) * kTicCommandLength;
        std::copy(command.begin(), command.end(), c.packet.begin() + static_cast<long>(at));
    }
    c.packet[OFS_CHECKSUM] = 0;
    c.packet[OFS_CHECKSUM] = PacketChecksum(c.packet);
    c.next_tic += count;
}

// Hands every queued datagram to the dispatch, as one loop pass does.
int DrainAndDispatch(ServerState& state) {
    int handled = 0;
    for (;;) {
        g_counting = false;  // the fake's queue is not the server's
        Datagram d;
        bool got = ReceiveDatagram(state, d);
        g_counting = true;
        if (!got) break;
        DispatchPacket(state, d);
        ++handled;
    }
    return handled;
}

// Joins the four senders and runs the handshake to the game start.
bool StartGame(ServerState& state) {
    for (int i = 0; i < kPlayers; ++i) fake::Inject(JoinPacket(-1), fake::Address(i));
    DrainAndDispatch(state);
    for (int i = 0; i < kPlayers; ++i)
        fake::Inject(GoPacket(static_cast<uint8_t>(i)), fake::Address(i));
    DrainAndDispatch(state);
    FinishPass(state);
    for (int i = 0; i < kPlayers; ++i)
        fake::Inject(GoPacket(static_cast<uint8_t>(i)), fake::Address(i));
    DrainAndDispatch(state);
    FinishPass(state);
    g_counting = false;
    fake::TakeSent();
    for (int i = 0; i < kPlayers; ++i)
        if (state.slots[i].state != PS_PLAYING) return false;
    return state.loop.in_game;
}

// Plays one variant; on failure says why in `error`.
bool RunVariant(const Variant& v, int32_t tics, const FakeSendCost& fake_cost, Result& out,
                std::string& error) {
    fake::Reset();
    auto state = std::make_unique<ServerState>();
    state->settings.player_count = kPlayers;
    state->settings.extra_tics = v.extra_tics;
    state->settings.setup.extra_tics = static_cast<uint8_t>(v.extra_tics);
    ResetSlots(state->slots);

    if (!StartGame(*state)) {
        error = "the game did not start";
        return false;
    }

    std::vector<BenchClient> clients(kPlayers);
    for (int i = 0; i < kPlayers; ++i) clients[i].slot = i;
    // The client that runs ahead sends its lead in one packet first.
    if (v.ahead > 0) {
        BuildTics(clients[0], v.ahead);
        fake::Inject(clients[0].packet, fake::Address(0));
    }

    Result r;
    Clock::duration server_time{};
    auto wall_start = Clock::now();
    for (int32_t pass = 0; pass < tics; ++pass) {
        for (BenchClient& c : clients) {
            BuildTics(c, 1);
            fake::Inject(c.packet, fake::Address(c.slot));
        }

        uint64_t a = g_allocations, b = g_allocated_bytes, f = g_frees;
        auto t0 = Clock::now();
        g_counting = true;
        { r.datagrams_in += DrainAndDispatch(*state); }
        FinishPass(*state);
        g_counting = false;
        server_time += Clock::now() - t0;

        std::vector<fake::Sent> sent = fake::TakeSent();
        if (sent.size() >= fake_cost.allocations.size()) {
            error = std::to_string(sent.size()) + " sends in one pass";
            return false;
        }
        r.allocations += g_allocations - a - fake_cost.allocations[sent.size()];
        r.allocated_bytes += g_allocated_bytes - b - fake_cost.record_bytes[sent.size()];
        r.frees += g_frees - f - fake_cost.frees[sent.size()];
        for (const fake::Sent& s : sent) {
            r.allocated_bytes -= s.bytes.size();  // the fake's copy
            r.bytes_sent += s.bytes.size();
            ++r.datagrams_out;
            int slot = s.to.port - fake::Address(0).port;
            if (slot < 0 || slot >= kPlayers) continue;
            if (TypeOf(s.bytes) == PKT_BACKOFF) ++r.backoffs;
            if (TypeOf(s.bytes) != PKT_SERVER_TICS || s.bytes.size() <= SERVER_TICS_COUNT) continue;
            int32_t end = TicOf(s.bytes) + s.bytes[SERVER_TICS_COUNT];
            BenchClient& c = clients[static_cast<size_t>(slot)];
            if (TicOf(s.bytes) <= c.received_up_to && end > c.received_up_to)
                c.received_up_to = end;
        }
        ++r.passes;
    }
    r.wall_seconds = std::chrono::duration<double>(Clock::now() - wall_start).count();
    r.server_seconds = std::chrono::duration<double>(server_time).count();

    // Every client must have been sent every tic of the game, in order.
    for (const BenchClient& c : clients) {
        if (c.received_up_to != tics) {
            error = "client " + std::to_string(c.slot) + " was sent tics up to " +
                    std::to_string(c.received_up_to) + ", not " + std::to_string(tics);
            return false;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    r.peak_rss_kib = usage.ru_maxrss;
    out = r;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long tics = argc > 1 ? strtol(argv[1], nullptr, 10) : 200000;
    if (tics < 1 || tics > 100'000'000) {
        fprintf(stderr, "usage: relay_bench [tics]   (1 to 100000000, default 200000)\n");
        return 2;
    }
    FakeSendCost fake_cost = MeasureFakeSendCost(64);

    const Variant variants[] = {
        {"plain", 0, 0},
        {"extra tics 2", 2, 0},
        {"one client 100 ahead", 0, 100},
    };
    printf("relay_bench: 4 players, %ld tics per variant, one tic per client per pass\n", tics);
    WarnWhenUnoptimised();
    printf("%-22s %9s %9s %11s %10s %11s %11s %8s %9s %9s\n", "variant", "dgrams in", "dgrams out",
           "bytes sent", "us/pass", "tics/s", "dgrams/s", "allocs", "alloc B", "peak RSS");
    printf("%-22s %9s %9s %11s %10s %11s %11s %8s %9s %9s\n", "", "", "", "", "(server)",
           "(server)", "in (server)", "/pass", "/pass", "KiB");
    double wall_total = 0;
    for (const Variant& v : variants) {
        Result r;
        std::string error;
        bool ok = false;
        {
            QuietConsole quiet;
            ok = RunVariant(v, static_cast<int32_t>(tics), fake_cost, r, error);
        }
        if (!ok) {
            fprintf(stderr, "relay_bench: %s: %s\n", v.name, error.c_str());
            return 1;
        }
        double passes = static_cast<double>(r.passes);
        printf("%-22s %9lld %9lld %11llu %10.3f %11.0f %11.0f %8.2f %9.0f %9ld\n", v.name,
               static_cast<long long>(r.datagrams_in), static_cast<long long>(r.datagrams_out),
               static_cast<unsigned long long>(r.bytes_sent), r.server_seconds * 1e6 / passes,
               passes / r.server_seconds, static_cast<double>(r.datagrams_in) / r.server_seconds,
               static_cast<double>(r.allocations) / passes,
               static_cast<double>(r.allocated_bytes) / passes, r.peak_rss_kib);
        if (r.frees != r.allocations)
            printf("  note: %llu allocations but %llu frees by the server\n",
                   static_cast<unsigned long long>(r.allocations),
                   static_cast<unsigned long long>(r.frees));
        if (r.backoffs > 0)
            printf("  PKT_BACKOFF sent %lld times (the client ignores them)\n",
                   static_cast<long long>(r.backoffs));
        wall_total += r.wall_seconds;
    }
    printf("server time: the drain, dispatch and end of each pass, fake transport included;\n"
           "allocations exclude the fake transport's own; peak RSS is the process's so far.\n"
           "wall time with the simulated clients: %.2f s\n",
           wall_total);
    return 0;
}
