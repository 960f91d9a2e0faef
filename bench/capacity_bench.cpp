// How many games one host carries at the game's pace: M servers, each on its
// own port with four clients that make one tic every 1/35 s on a steady
// clock, then the same with M floor reflectors. The clients are spread over
// several threads, each waiting on its sockets with epoll, and their own CPU
// use is shown next to the result so it is plain when they, not the peers,
// were the limit.
//
//   capacity_bench [--games 1,8,32,128,512] [--seconds 8] [--threads 4]
//                  [--peers server,floor] [--server-cpus LIST]
//                  [--client-cpus LIST] [--csv DIR] [--budget SECONDS]
//                  [--server PATH] [--floor PATH]
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_common.h"
#include "bench/bench_process.h"
#include "tests/support/server_process.h"

namespace {

constexpr int kPlayers = 4;
constexpr double kTicsPerSecond = 35;

struct Options {
    std::vector<long> games{1, 8, 32, 128, 512};
    double seconds = 8;
    int threads = 4;
    std::vector<std::string> peers{"server", "floor"};
    std::vector<int> server_cpus, client_cpus;
    std::string csv_dir;
    double budget = 600;  // seconds for the whole run; no new size starts after it
    std::string server = LUMDRA_SERVER_PATH;
    std::string floor = FLOOR_REFLECTOR_PATH;
};

template <typename T, typename Parse>
bool ParseList(const char* text, std::vector<T>& out, Parse parse) {
    out.clear();
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        T v;
        if (!parse(part, v)) return false;
        out.push_back(v);
    }
    return !out.empty();
}

bool ParseOptions(int argc, char** argv, Options& o) {
    auto number = [](const std::string& s, long& v) {
        char* end = nullptr;
        v = strtol(s.c_str(), &end, 10);
        return end != s.c_str() && *end == '\0' && v >= 1 && v <= 4096;
    };
    auto peer = [](const std::string& s, std::string& v) {
        v = s;
        return s == "server" || s == "floor";
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--games") { if (!ParseList<long>(v, o.games, number)) return false; }
        else if (a == "--seconds") o.seconds = strtod(v, nullptr);
        else if (a == "--threads") o.threads = static_cast<int>(strtol(v, nullptr, 10));
        else if (a == "--peers") { if (!ParseList<std::string>(v, o.peers, peer)) return false; }
        else if (a == "--server-cpus") { if (!ParseCpuList(v, o.server_cpus)) return false; }
        else if (a == "--client-cpus") { if (!ParseCpuList(v, o.client_cpus)) return false; }
        else if (a == "--csv") o.csv_dir = v;
        else if (a == "--budget") o.budget = strtod(v, nullptr);
        else if (a == "--server") o.server = v;
        else if (a == "--floor") o.floor = v;
        else return false;
    }
    return o.seconds > 0 && o.seconds <= 600 && o.threads >= 1 && o.threads <= 64 &&
           o.budget > 0;
}

int64_t ScheduledNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

struct Peer {
    BenchChild child;
    BenchGame game;
    int64_t cpu_start_ns = 0;
};

struct ThreadResult {
    std::vector<float> delays;
    int64_t late_sends = 0;  // sends more than a tic after they were due
    double cpu_seconds = 0;
};

// One client thread: sends each of its games' tics when due and reads what
// comes back, until `end`.
void ClientThread(std::vector<BenchGame*> games, std::vector<BenchClock::duration> offsets,
                  BenchClock::time_point start, BenchClock::time_point end,
                  std::vector<int> cpus, ThreadResult& result) {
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
    result.delays.reserve(static_cast<size_t>(static_cast<double>(games.size() * kPlayers) *
                                              kTicsPerSecond *
                                              std::chrono::duration<double>(end - start).count()) +
                          1024);
    std::vector<epoll_event> events(512);
    for (long pass = 0; pass < 100'000'000; ++pass) {
        auto now = BenchClock::now();
        if (now >= end) break;
        while (!due.empty() && due.top().first <= now) {
            auto [when, g] = due.top();
            due.pop();
            if (now - when > period) ++result.late_sends;
            SendNextTic(*games[g]);
            due.push({when + period, g});
        }
        auto next = due.empty() ? end : std::min(end, due.top().first);
        auto wait = std::max(BenchClock::duration::zero(), next - BenchClock::now());
        timespec timeout{
            static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
            static_cast<long>((wait % std::chrono::seconds(1)).count())};
        int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
        for (int i = 0; i < n; ++i) {
            size_t g = events[static_cast<size_t>(i)].data.u64 >> 8;
            int c = static_cast<int>(events[static_cast<size_t>(i)].data.u64 & 0xff);
            ReadClient(*games[g], c, result.delays);
        }
    }
    close(ep);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    result.cpu_seconds = UserSeconds(usage) + SystemSeconds(usage);
}

bool StartPeers(const Options& o, const std::string& kind, long m,
                std::vector<std::unique_ptr<Peer>>& peers) {
    const std::string& path = kind == "server" ? o.server : o.floor;
    for (long i = 0; i < m; ++i) peers.push_back(std::make_unique<Peer>());
    // Start them all, then wait for every banner; a port taken in between
    // gets another try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<Peer*> starting;
        for (auto& p : peers) {
            if (p->child.pid() > 0) continue;
            int port = FreeUdpPort();
            std::vector<std::string> args{"-p", std::to_string(port)};
            if (kind == "server") args.insert(args.end(), {"-N", std::to_string(kPlayers)});
            else args.insert(args.end(), {"-n", std::to_string(kPlayers), "-s",
                                          std::to_string(ServerTicsBytes(kPlayers, 0))});
            if (port == 0 || !p->child.Start(path, args)) return false;
            p->game.port = port;
            starting.push_back(p.get());
        }
        bool all = true;
        for (Peer* p : starting) {
            if (p->child.WaitForOutput("Listening on port", std::chrono::seconds(20))) {
                p->child.Pin(o.server_cpus);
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
    double cpu_ms_per_game_second = 0;
    double peer_cores = 0;
    double client_cpu_max = 0, client_cpu_total = 0;  // shares of a core
};

bool RunSize(const Options& o, const std::string& kind, long m, Row& row) {
    std::vector<std::unique_ptr<Peer>> peers;
    if (!StartPeers(o, kind, m, peers)) {
        fprintf(stderr, "capacity_bench: could not start %ld %s processes\n", m, kind.c_str());
        return false;
    }
    if (kind == "server") {
        // Joined and started a batch at a time, so the starters keep up.
        for (size_t first = 0; first < peers.size(); first += 64) {
            std::vector<BenchGame*> batch;
            for (size_t i = first; i < std::min(peers.size(), first + 64); ++i)
                batch.push_back(&peers[i]->game);
            if (!StartServerGames(batch, kPlayers, std::chrono::seconds(30))) {
                fprintf(stderr, "capacity_bench: games did not start\n");
                return false;
            }
        }
    } else {
        for (auto& p : peers) StartFloorGame(p->game, p->game.port, kPlayers);
    }

    int threads = static_cast<int>(std::min<long>(o.threads, m));
    std::vector<std::vector<BenchGame*>> games(static_cast<size_t>(threads));
    std::vector<std::vector<BenchClock::duration>> offsets(static_cast<size_t>(threads));
    const double period = 1.0 / kTicsPerSecond;
    for (long g = 0; g < m; ++g) {
        size_t t = static_cast<size_t>(g % threads);
        games[t].push_back(&peers[static_cast<size_t>(g)]->game);
        offsets[t].push_back(std::chrono::duration_cast<BenchClock::duration>(
            std::chrono::duration<double>(period * static_cast<double>(g) / static_cast<double>(m))));
    }
    std::vector<ThreadResult> results(static_cast<size_t>(threads));
    auto start = BenchClock::now() + std::chrono::milliseconds(200);
    auto end = start + std::chrono::duration_cast<BenchClock::duration>(
                           std::chrono::duration<double>(o.seconds));
    for (auto& p : peers) p->cpu_start_ns = ScheduledNs(p->child.pid());
    {
        std::vector<std::thread> running;
        for (size_t t = 0; t < games.size(); ++t)
            running.emplace_back(ClientThread, games[t], offsets[t], start, end, o.client_cpus,
                                 std::ref(results[t]));
        for (std::thread& t : running) t.join();
    }
    double wall = std::chrono::duration<double>(BenchClock::now() - start).count();
    int64_t cpu_ns = 0;
    for (auto& p : peers) cpu_ns += ScheduledNs(p->child.pid()) - p->cpu_start_ns;
    for (auto& p : peers) p->child.Signal(SIGTERM);
    for (auto& p : peers) {
        rusage ignored{};
        p->child.Reap(std::chrono::seconds(10), ignored);
    }

    row = Row{};
    row.peer = kind;
    row.games = m;
    std::vector<float> delays;
    for (ThreadResult& r : results) {
        delays.insert(delays.end(), r.delays.begin(), r.delays.end());
        row.late_sends += r.late_sends;
        row.client_cpu_max = std::max(row.client_cpu_max, r.cpu_seconds / wall);
        row.client_cpu_total += r.cpu_seconds / wall;
    }
    row.spread = SpreadOf(delays);
    for (auto& p : peers) {
        for (bool behind : p->game.fell_behind) row.fell_behind += behind ? 1 : 0;
        row.late_tics += p->game.late_tics;
        row.resends += p->game.resends;
    }
    row.cpu_ms_per_game_second =
        static_cast<double>(cpu_ns) / 1e6 / (static_cast<double>(m) * o.seconds);
    row.peer_cores = static_cast<double>(cpu_ns) / 1e9 / o.seconds;
    return true;
}

void PrintRow(const Row& r, FILE* csv, int threads) {
    printf("%-7s %6ld %9.1f %9.1f %9.1f %9.1f %7d %7lld %8.3f %7.2f %7.0f%% %7.0f%%\n",
           r.peer.c_str(), r.games, r.spread.median, r.spread.p99, r.spread.p999, r.spread.max,
           r.fell_behind, static_cast<long long>(r.late_sends), r.cpu_ms_per_game_second,
           r.peer_cores, 100 * r.client_cpu_max, 100 * r.client_cpu_total);
    fflush(stdout);
    if (csv)
        fprintf(csv, "%s,%ld,%zu,%.2f,%.2f,%.2f,%.2f,%d,%lld,%lld,%lld,%.4f,%.3f,%d,%.3f,%.3f\n",
                r.peer.c_str(), r.games, r.spread.count, r.spread.median, r.spread.p99,
                r.spread.p999, r.spread.max, r.fell_behind, static_cast<long long>(r.late_tics),
                static_cast<long long>(r.late_sends), static_cast<long long>(r.resends),
                r.cpu_ms_per_game_second, r.peer_cores, threads, r.client_cpu_max,
                r.client_cpu_total);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        fprintf(stderr,
                "usage: capacity_bench [--games 1,8,32,128,512] [--seconds 8] [--threads 4]\n"
                "                      [--peers server,floor] [--server-cpus LIST]\n"
                "                      [--client-cpus LIST] [--csv DIR] [--budget SECONDS]\n"
                "                      [--server PATH] [--floor PATH]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    printf("capacity_bench: %d clients a game at %.0f tics/s, %.0f s a size, %d client threads\n",
           kPlayers, kTicsPerSecond, o.seconds, o.threads);
    printf("machine: %s\n", MachineDescription().c_str());
    WarnWhenUnoptimised();
    printf("%-7s %6s %9s %9s %9s %9s %7s %7s %8s %7s %8s %8s\n", "peer", "games", "delay med",
           "p99", "p99.9", "max", "behind", "late", "cpu ms", "peer", "client", "clients");
    printf("%-7s %6s %9s %9s %9s %9s %7s %7s %8s %7s %8s %8s\n", "", "", "us", "us", "us", "us",
           "clients", "sends", "/game-s", "cores", "thr max", "total");
    FILE* csv = nullptr;
    if (!o.csv_dir.empty()) {
        csv = fopen((o.csv_dir + "/capacity.csv").c_str(), "w");
        if (csv == nullptr) {
            perror("capacity_bench: csv");
            return 1;
        }
        fprintf(csv, "peer,games,samples,delay_median_us,delay_p99_us,delay_p999_us,"
                     "delay_max_us,clients_behind,late_tics,late_sends,resends,"
                     "cpu_ms_per_game_second,peer_cores,client_threads,client_thread_max_share,"
                     "client_total_share\n");
    }
    auto run_start = BenchClock::now();
    std::vector<Row> rows;
    for (size_t size = 0; size < o.games.size(); ++size) {
        long m = o.games[size];
        // Which kind goes first alternates from one size to the next.
        std::vector<std::string> order = o.peers;
        if (size % 2 == 1) std::reverse(order.begin(), order.end());
        for (const std::string& kind : order) {
            double spent = std::chrono::duration<double>(BenchClock::now() - run_start).count();
            if (spent > o.budget) {
                printf("time budget of %.0f s spent: %ld games and up not run\n", o.budget, m);
                goto done;
            }
            Row row;
            if (!RunSize(o, kind, m, row)) return 1;
            PrintRow(row, csv, static_cast<int>(std::min<long>(o.threads, m)));
            rows.push_back(row);
        }
    }
done:
    if (csv) fclose(csv);
    printf("delay: from the last client's send of a tic to each client's receipt of it.\n"
           "behind: clients that lacked a tic when their next was due; late: sends more than a\n"
           "tic after their time. cpu: the peers' CPU (/proc/pid/schedstat) per game and second.\n");
    for (const std::string& kind : o.peers) {
        const Row* best = nullptr;
        for (const Row& r : rows)
            if (r.peer == kind && r.spread.p99 < 1000 && r.fell_behind == 0 &&
                (best == nullptr || r.games > best->games))
                best = &r;
        if (best != nullptr)
            printf("%s: p99 under 1 ms up to %ld games; %.0f games per core at %.3f ms a game-second\n",
                   kind.c_str(), best->games, 1000 / best->cpu_ms_per_game_second,
                   best->cpu_ms_per_game_second);
    }
    return 0;
}
