// How many games one host carries at the game's pace: M servers, each on its
// own port with four clients that make one tic every 1/35 s on a steady
// clock, then the same with M floor reflectors (or, with --together 1, both
// at once, side by side, so that both see the same load at the same time).
// The clients are spread over several threads, each waiting on its sockets
// with epoll, and their own CPU use is shown next to the result so it is
// plain when they, not the peers, were the limit. The peers' CPU is counted
// over the game and over each whole life. `capacity_bench --help` lists the
// options.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_options.h"
#include "bench/bench_process.h"

namespace {

constexpr int kPlayers = kMaxSlots;  // a full server
constexpr double kTicsPerSecond = 35;

struct Options {
    NumberList games{1, 8, 32, 128, 512};
    double seconds = 8;
    long threads = 4;
    WordList peers{"server,floor", {"server", "floor"}, 2};
    CpuList server_cpus, client_cpus;
    const char* csv_dir = "";
    double budget = 600;  // seconds for the whole run; no new size starts after it
    const char* server = LUMDRA_SERVER_PATH;
    const char* floor = FLOOR_REFLECTOR_PATH;
    bool floor_batched = true;  // the floor reads and sends in batches
    bool together = false;      // every kind's games at once, side by side
};

bool ParseOptions(int argc, char** argv, Options& o) {
    const BenchOption table[] = {
        {"--games", "LIST", &o.games, 1, 4096, "games at once, one size after another"},
        {"--seconds", "S", &o.seconds, 0.1, 600, "how long each size plays (8)"},
        {"--threads", "N", &o.threads, 1, 64, "client threads (4)"},
        {"--peers", "LIST", &o.peers, 0, 0, "server, floor or both (server,floor)"},
        {"--server-cpus", "CPUS", &o.server_cpus, 0, 0, "cores for the servers and the floors"},
        {"--client-cpus", "CPUS", &o.client_cpus, 0, 0, "cores for the client threads"},
        {"--csv", "DIR", &o.csv_dir, 0, 0, "write capacity.csv there"},
        {"--budget", "S", &o.budget, 1, 1e6, "no new size starts after this many seconds (600)"},
        {"--server", "PATH", &o.server, 0, 0, "the server binary"},
        {"--floor", "PATH", &o.floor, 0, 0, "the floor reflector binary"},
        {"--floor-batched", "0|1", &o.floor_batched, 0, 0,
         "1: the floors read and send with recvmmsg/sendmmsg (default); 0: one call each"},
        {"--together", "0|1", &o.together, 0, 0,
         "1: servers and floors play at once, their games side by side on the same threads"},
    };
    return ParseBenchOptions(argc, argv, "capacity_bench", table);
}

struct Peer {
    BenchChild child;
    BenchGame game;
    int64_t cpu_start_ns = 0;
    double life_seconds = 0;  // its CPU from start to exit (wait4)
};

// Games of up to two kinds play at once (side by side); each kind's figures
// are kept apart.
constexpr int kMaxKinds = 2;

struct ThreadResult {
    std::vector<float> delays[kMaxKinds];
    int64_t late_sends[kMaxKinds] = {};  // sends more than a tic after they were due
    double cpu_seconds = 0;
};

// One client thread: sends each of its games' tics when due and reads what
// comes back, until `end`.
void ClientThread(std::vector<BenchGame*> games, std::vector<int> kinds,
                  std::vector<BenchClock::duration> offsets, BenchClock::time_point start,
                  BenchClock::time_point end, std::span<const int> cpus, ThreadResult& result) {
    PinThisThread(cpus);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t g = 0; g < games.size(); ++g) {
        for (size_t c = 0; c < games[g]->fds.size(); ++c) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = (static_cast<uint64_t>(g) << 8) | c;
            epoll_ctl(ep, EPOLL_CTL_ADD, games[g]->fds[c], &e);
        }
    }
    const auto period = std::chrono::duration_cast<BenchClock::duration>(
        std::chrono::duration<double>(1.0 / kTicsPerSecond));
    using Due = std::pair<BenchClock::time_point, size_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    for (size_t g = 0; g < games.size(); ++g) due.push({start + offsets[g], g});
    for (std::vector<float>& d : result.delays)
        d.reserve(
            static_cast<size_t>(static_cast<double>(games.size() * kPlayers) * kTicsPerSecond *
                                std::chrono::duration<double>(end - start).count()) +
            1024);
    std::vector<epoll_event> events(512);
    for (long pass = 0; pass < 100'000'000; ++pass) {
        auto now = BenchClock::now();
        if (now >= end) break;
        while (!due.empty() && due.top().first <= now) {
            auto [when, g] = due.top();
            due.pop();
            if (now - when > period) ++result.late_sends[kinds[g]];
            SendNextTic(*games[g]);
            due.push({when + period, g});
        }
        auto next = due.empty() ? end : std::min(end, due.top().first);
        auto wait = std::max(BenchClock::duration::zero(), next - BenchClock::now());
        timespec timeout{static_cast<time_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                         static_cast<long>((wait % std::chrono::seconds(1)).count())};
        int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
        for (int i = 0; i < n; ++i) {
            size_t g = events[static_cast<size_t>(i)].data.u64 >> 8;
            int c = static_cast<int>(events[static_cast<size_t>(i)].data.u64 & 0xff);
            ReadClient(*games[g], c, result.delays[kinds[g]]);
        }
    }
    close(ep);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    result.cpu_seconds = UserSeconds(usage) + SystemSeconds(usage);
}

bool StartPeers(const Options& o, const std::string& kind, long m,
                std::vector<std::unique_ptr<Peer>>& peers) {
    const std::string path = kind == "server" ? o.server : o.floor;
    for (long i = 0; i < m; ++i) peers.push_back(std::make_unique<Peer>());
    // Start them all, then wait for every banner; a port taken in between
    // gets another try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<Peer*> starting;
        for (auto& p : peers) {
            if (p->child.pid() > 0) continue;
            int port = p->child.StartOnFreePort(
                path, kind == "server" ? std::vector<std::string>{"-N", std::to_string(kPlayers)}
                                       : FloorArgs(kPlayers, 0, o.floor_batched));
            if (port == 0) return false;
            p->game.port = port;
            starting.push_back(p.get());
        }
        bool all = true;
        for (Peer* p : starting) {
            if (p->child.WaitForBanner(std::chrono::seconds(20))) {
                p->child.Pin(o.server_cpus.list());
                continue;
            }
            rusage ignored{};
            p->child.Reap(std::chrono::seconds(5), ignored);
            all = false;
        }
        if (all) return true;
    }
    return false;
}

struct Row {
    std::string peer;
    long games = 0;
    Spread spread;
    int fell_behind = 0;
    int64_t late_tics = 0, late_sends = 0, resends = 0;
    double cpu_ms_per_game_second = 0;       // over the game (schedstat)
    double life_cpu_ms_per_game_second = 0;  // over each peer's whole life (wait4)
    double peer_cores = 0;
    double client_cpu_max = 0, client_cpu_total = 0;  // shares of a core
};

// Plays m games of each of `kinds` at once, their tics spread over the
// period and their clients over the same threads; a row for each kind.
bool RunSize(const Options& o, const std::vector<std::string>& kinds, long m,
             std::vector<Row>& rows) {
    const size_t k_count = kinds.size();
    std::vector<std::vector<std::unique_ptr<Peer>>> peers(k_count);
    for (size_t k = 0; k < k_count; ++k) {
        const std::string& kind = kinds[k];
        if (!StartPeers(o, kind, m, peers[k])) {
            fprintf(stderr, "capacity_bench: could not start %ld %s processes\n", m, kind.c_str());
            return false;
        }
        if (kind == "server") {
            // Joined and started a batch at a time, so the starters keep up.
            for (size_t first = 0; first < peers[k].size(); first += 64) {
                std::vector<BenchGame*> batch;
                for (size_t i = first; i < std::min(peers[k].size(), first + 64); ++i)
                    batch.push_back(&peers[k][i]->game);
                if (!StartServerGames(batch, kPlayers, std::chrono::seconds(30))) {
                    fprintf(stderr, "capacity_bench: games did not start\n");
                    return false;
                }
            }
        } else {
            for (auto& p : peers[k]) StartFloorGame(p->game, p->game.port, kPlayers);
        }
    }

    // Game g of every kind goes to the same thread, their tics side by side
    // in the period.
    const long all = m * static_cast<long>(k_count);
    int threads = static_cast<int>(std::min<long>(o.threads, m));
    std::vector<std::vector<BenchGame*>> games(static_cast<size_t>(threads));
    std::vector<std::vector<int>> game_kinds(static_cast<size_t>(threads));
    std::vector<std::vector<BenchClock::duration>> offsets(static_cast<size_t>(threads));
    const double period = 1.0 / kTicsPerSecond;
    for (long i = 0; i < all; ++i) {
        long g = i / static_cast<long>(k_count);
        size_t k = static_cast<size_t>(i % static_cast<long>(k_count));
        size_t t = static_cast<size_t>(g % threads);
        games[t].push_back(&peers[k][static_cast<size_t>(g)]->game);
        game_kinds[t].push_back(static_cast<int>(k));
        offsets[t].push_back(
            std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(
                period * static_cast<double>(i) / static_cast<double>(all))));
    }
    std::vector<ThreadResult> results(static_cast<size_t>(threads));
    auto start = BenchClock::now() + std::chrono::milliseconds(200);
    auto end = start + std::chrono::duration_cast<BenchClock::duration>(
                           std::chrono::duration<double>(o.seconds));
    for (auto& kind_peers : peers)
        for (auto& p : kind_peers) p->cpu_start_ns = p->child.ScheduledNs();
    {
        std::vector<std::thread> running;
        for (size_t t = 0; t < games.size(); ++t)
            running.emplace_back(ClientThread, games[t], game_kinds[t], offsets[t], start, end,
                                 o.client_cpus.list(), std::ref(results[t]));
        for (std::thread& t : running) t.join();
    }
    double wall = std::chrono::duration<double>(BenchClock::now() - start).count();
    std::vector<int64_t> cpu_ns(k_count, 0);
    for (size_t k = 0; k < k_count; ++k)
        for (auto& p : peers[k]) cpu_ns[k] += p->child.ScheduledNs() - p->cpu_start_ns;
    // Both kinds end the same way, on SIGTERM; their whole life's CPU counts
    // the start, the joins and the end as well as the game.
    for (auto& kind_peers : peers)
        for (auto& p : kind_peers) p->child.Signal(SIGTERM);
    std::vector<double> life_seconds(k_count, 0);
    for (size_t k = 0; k < k_count; ++k) {
        for (auto& p : peers[k]) {
            rusage usage{};
            p->child.Reap(std::chrono::seconds(10), usage);
            life_seconds[k] += UserSeconds(usage) + SystemSeconds(usage);
        }
    }

    for (size_t k = 0; k < k_count; ++k) {
        Row row;
        row.peer = kinds[k];
        row.games = m;
        std::vector<float> delays;
        for (ThreadResult& r : results) {
            delays.insert(delays.end(), r.delays[k].begin(), r.delays[k].end());
            row.late_sends += r.late_sends[k];
            row.client_cpu_max = std::max(row.client_cpu_max, r.cpu_seconds / wall);
            row.client_cpu_total += r.cpu_seconds / wall;
        }
        row.spread = SpreadOf(delays);
        for (auto& p : peers[k]) {
            for (bool behind : p->game.fell_behind) row.fell_behind += behind ? 1 : 0;
            row.late_tics += p->game.late_tics;
            row.resends += p->game.resends;
        }
        double game_seconds = static_cast<double>(m) * o.seconds;
        row.cpu_ms_per_game_second = static_cast<double>(cpu_ns[k]) / 1e6 / game_seconds;
        row.life_cpu_ms_per_game_second = life_seconds[k] * 1e3 / game_seconds;
        row.peer_cores = static_cast<double>(cpu_ns[k]) / 1e9 / o.seconds;
        rows.push_back(row);
    }
    return true;
}

void PrintRow(const Row& r, FILE* csv, int threads) {
    printf("%-7s %6ld %9.1f %9.1f %9.1f %9.1f %7d %7lld %8.3f %8.3f %7.2f %7.0f%% %7.0f%%\n",
           r.peer.c_str(), r.games, r.spread.median, r.spread.p99, r.spread.p999, r.spread.max,
           r.fell_behind, static_cast<long long>(r.late_sends), r.cpu_ms_per_game_second,
           r.life_cpu_ms_per_game_second, r.peer_cores, 100 * r.client_cpu_max,
           100 * r.client_cpu_total);
    fflush(stdout);
    if (csv)
        fprintf(csv,
                "%s,%ld,%zu,%.2f,%.2f,%.2f,%.2f,%d,%lld,%lld,%lld,%.4f,%.3f,%d,%.3f,%.3f,%.4f\n",
                r.peer.c_str(), r.games, r.spread.count, r.spread.median, r.spread.p99,
                r.spread.p999, r.spread.max, r.fell_behind, static_cast<long long>(r.late_tics),
                static_cast<long long>(r.late_sends), static_cast<long long>(r.resends),
                r.cpu_ms_per_game_second, r.peer_cores, threads, r.client_cpu_max,
                r.client_cpu_total, r.life_cpu_ms_per_game_second);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    printf("capacity_bench: %d clients a game at %.0f tics/s, %.0f s a size, %ld client threads, "
           "floor %s%s\n",
           kPlayers, kTicsPerSecond, o.seconds, o.threads,
           o.floor_batched ? "batched" : "one call a datagram",
           o.together ? ", server and floor games side by side" : "");
    PrintMachine();
    printf("%-7s %6s %9s %9s %9s %9s %7s %7s %8s %8s %7s %8s %8s\n", "peer", "games", "delay med",
           "p99", "p99.9", "max", "behind", "late", "cpu ms", "life ms", "peer", "client",
           "clients");
    printf("%-7s %6s %9s %9s %9s %9s %7s %7s %8s %8s %7s %8s %8s\n", "", "", "us", "us", "us", "us",
           "clients", "sends", "/game-s", "/game-s", "cores", "thr max", "total");
    FILE* csv = nullptr;
    if (!OpenCsv(o.csv_dir, "capacity.csv", "capacity_bench",
                 "peer,games,samples,delay_median_us,delay_p99_us,delay_p999_us,"
                 "delay_max_us,clients_behind,late_tics,late_sends,resends,"
                 "cpu_ms_per_game_second,peer_cores,client_threads,client_thread_max_share,"
                 "client_total_share,life_cpu_ms_per_game_second\n",
                 csv))
        return 1;
    auto run_start = BenchClock::now();
    std::vector<Row> rows;
    for (int size = 0; size < o.games.count; ++size) {
        long m = o.games.values[size];
        // Which kind goes first alternates from one size to the next.
        std::vector<std::string> order(o.peers.begin(), o.peers.end());
        if (size % 2 == 1) std::reverse(order.begin(), order.end());
        std::vector<std::vector<std::string>> runs;
        if (o.together) runs.push_back(order);
        else
            for (const std::string& kind : order) runs.push_back({kind});
        for (const std::vector<std::string>& kinds : runs) {
            double spent = std::chrono::duration<double>(BenchClock::now() - run_start).count();
            if (spent > o.budget) {
                printf("time budget of %.0f s spent: %ld games and up not run\n", o.budget, m);
                goto done;
            }
            std::vector<Row> size_rows;
            if (!RunSize(o, kinds, m, size_rows)) return 1;
            for (const Row& row : size_rows) {
                PrintRow(row, csv, static_cast<int>(std::min<long>(o.threads, m)));
                rows.push_back(row);
            }
        }
    }
done:
    if (csv) fclose(csv);
    printf(
        "delay: from the last client's send of a tic to each client's receipt of it.\n"
        "behind: clients that lacked a tic when their next was due; late: sends more than a\n"
        "tic after their time. cpu: the peers' CPU over the game (/proc/pid/schedstat) per game\n"
        "and second; life: their CPU from start to exit (wait4), per game and second played.\n");
    for (const std::string kind : o.peers) {
        const Row* best = nullptr;
        for (const Row& r : rows)
            if (r.peer == kind && r.spread.p99 < 1000 && r.fell_behind == 0 &&
                (best == nullptr || r.games > best->games))
                best = &r;
        if (best != nullptr)
            printf("%s: p99 under 1 ms up to %ld games; %.0f games per core at %.3f ms a "
                   "game-second\n",
                   kind.c_str(), best->games, 1000 / best->cpu_ms_per_game_second,
                   best->cpu_ms_per_game_second);
    }
    return 0;
}
