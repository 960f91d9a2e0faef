// The server side by side with the floor reflector, in one run: the same
// clients play a game against each, in alternating blocks of rounds, so both
// see the same machine. Each client sends its next tic as soon as it has the
// last one. Reports for each and as the ratio server/floor: the tic round
// trip (from the last client's send of a tic to each client's receipt of it),
// CPU per round, rounds per second and anonymous memory, and how often the
// scheduler had put the peer on the clients' own core (which decides the
// round trip when nothing is pinned). `ratio_bench --help` lists the options.
//
// By default the floor reads and sends a batch of datagrams per system call
// (--floor-batched 0: one call per datagram).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_options.h"
#include "bench/bench_process.h"
#include "client/stats.h"

namespace {

struct Options {
    long rounds = 20000;  // per side and configuration
    long block = 1000;
    NumberList players{2, 4};
    NumberList extra{0, 8};
    CpuList server_cpus, client_cpus;
    const char* csv_dir = "";
    long memory_rounds = 0;
    const char* server = LUMDRA_SERVER_PATH;
    const char* floor = FLOOR_REFLECTOR_PATH;
    bool floor_batched = true;  // the floor reads and sends in batches
    long sample_every = 16;     // rounds between looks at the peer's core; 0: none
};

struct Side {
    const char* name = "";
    BenchChild child;
    BenchGame game;
    std::vector<float> delays;  // microseconds
    double wall = 0;            // seconds inside its blocks
    long rounds = 0;
    long anon_start = 0, anon_end = 0;
    int64_t cpu_start_ns = 0;
    double cpu_seconds = 0;       // over the rounds (scheduler's count)
    double user = 0, system = 0;  // whole life (wait4)
    int exit_status = -1;
    // Every sample_every rounds: whether the peer had run on the clients'
    // core, and that round's receipts, split that way.
    long sample_every = 0;
    long same_core_rounds = 0, apart_rounds = 0;
    std::vector<float> same_core_delays, apart_delays;
    // Context switches over the measured rounds: the clients' thread's and
    // the peer's, each waiting (voluntary) and preempted (involuntary).
    long client_waits = 0, client_preempted = 0, peer_waits = 0, peer_preempted = 0;
    long peer_migrations = 0;  // the peer's moves from core to core
};

bool ParseOptions(int argc, char** argv, Options& o) {
    const BenchOption table[] = {
        {"--rounds", "N", &o.rounds, 1, 1e8, "rounds per side and game (20000)"},
        {"--block", "N", &o.block, 1, 1e8, "rounds in a block before the other side plays (1000)"},
        {"--players", "LIST", &o.players, 1, kMaxSlots, "players in a game (2,4)"},
        {"--extra", "LIST", &o.extra, 0, 127, "extra tics, the -x of the server (0,8)"},
        {"--server-cpus", "CPUS", &o.server_cpus, 0, 0, "cores for the server and the floor"},
        {"--client-cpus", "CPUS", &o.client_cpus, 0, 0, "cores for the clients"},
        {"--csv", "DIR", &o.csv_dir, 0, 0, "write ratio.csv and the histograms there"},
        {"--memory-rounds", "N", &o.memory_rounds, 0, 1e8, "then one long game, memory sampled"},
        {"--server", "PATH", &o.server, 0, 0, "the server binary"},
        {"--floor", "PATH", &o.floor, 0, 0, "the floor reflector binary"},
        {"--floor-batched", "0|1", &o.floor_batched, 0, 0,
         "1: the floor reads and sends with recvmmsg/sendmmsg (default); 0: one call each"},
        {"--sample-every", "N", &o.sample_every, 0, 1e6,
         "rounds between looks at the peer's core (16); 0: none, the clients do nothing else"},
    };
    return ParseBenchOptions(argc, argv, "ratio_bench", table);
}

bool StartChild(Side& side, const std::string& path, const std::vector<std::string>& args,
                std::span<const int> cpus) {
    int port = side.child.StartOnFreePort(path, args);
    if (port == 0 || !side.child.WaitForBanner(std::chrono::seconds(10))) {
        fprintf(stderr, "ratio_bench: could not start %s\n", path.c_str());
        return false;
    }
    side.child.Pin(cpus);
    side.game.port = port;
    if (int stray = side.child.StrayDescriptors(); stray > 0) {
        fprintf(stderr, "ratio_bench: %s holds %d descriptors it did not open\n", path.c_str(),
                stray);
        return false;
    }
    return true;
}

// Plays `rounds` rounds: every client sends, then waits for the tic.
bool PlayRounds(Side& side, long rounds) {
    BenchGame& game = side.game;
    std::vector<pollfd> fds;
    rusage client_before{};
    getrusage(RUSAGE_THREAD, &client_before);
    BenchChild::Switches peer_before = side.child.ContextSwitches();
    auto start = BenchClock::now();
    for (long r = 0; r < rounds; ++r) {
        int32_t tic = game.next_tic;
        size_t before = side.delays.size();
        SendNextTic(game);
        if (!AwaitTic(game, tic, fds, side.delays)) {
            fprintf(stderr, "ratio_bench: %s: tic %d did not come back\n", side.name, tic);
            return false;
        }
        if (side.sample_every > 0 && r % side.sample_every == 0) {
            // Unpinned, the scheduler may run the peer on the clients' core,
            // where a wake-up is a switch instead of a call to another core.
            bool same = side.child.LastCpu() == sched_getcpu();
            (same ? side.same_core_rounds : side.apart_rounds) += 1;
            std::vector<float>& into = same ? side.same_core_delays : side.apart_delays;
            into.insert(into.end(), side.delays.begin() + static_cast<long>(before),
                        side.delays.end());
        }
    }
    side.wall += std::chrono::duration<double>(BenchClock::now() - start).count();
    side.rounds += rounds;
    rusage client_after{};
    getrusage(RUSAGE_THREAD, &client_after);
    BenchChild::Switches peer_after = side.child.ContextSwitches();
    side.client_waits += client_after.ru_nvcsw - client_before.ru_nvcsw;
    side.client_preempted += client_after.ru_nivcsw - client_before.ru_nivcsw;
    side.peer_waits += peer_after.voluntary - peer_before.voluntary;
    side.peer_preempted += peer_after.involuntary - peer_before.involuntary;
    side.peer_migrations += peer_after.migrations - peer_before.migrations;
    return true;
}

void WriteHistogram(const std::string& path, std::vector<float>& server,
                    std::vector<float>& floor) {
    // Both samples are sorted by SpreadOf already.
    double top = std::max(Percentile(server, 0.999), Percentile(floor, 0.999));
    double bin = std::max(1.0, top / 80.0);
    size_t bins = static_cast<size_t>(top / bin) + 1;
    std::vector<double> s(bins), f(bins);
    for (float v : server)
        if (v / bin < static_cast<double>(bins)) s[static_cast<size_t>(v / bin)] += 1;
    for (float v : floor)
        if (v / bin < static_cast<double>(bins)) f[static_cast<size_t>(v / bin)] += 1;
    std::ofstream out(path);
    out << "bin_us,server_fraction,floor_fraction\n";
    for (size_t i = 0; i < bins; ++i)
        out << (static_cast<double>(i) + 0.5) * bin << ','
            << s[i] / static_cast<double>(server.size()) << ','
            << f[i] / static_cast<double>(floor.size()) << '\n';
}

bool RunConfiguration(const Options& o, int players, int extra, FILE* csv) {
    Side server, floor;
    server.name = "server";
    floor.name = "floor";
    server.sample_every = floor.sample_every = o.sample_every;
    if (!StartChild(server, o.server, {"-N", std::to_string(players), "-x", std::to_string(extra)},
                    o.server_cpus.list()))
        return false;
    if (!StartChild(floor, o.floor, FloorArgs(players, extra, o.floor_batched),
                    o.server_cpus.list()))
        return false;
    std::vector<BenchGame*> games{&server.game};
    if (!StartServerGames(games, players, std::chrono::seconds(20))) {
        fprintf(stderr, "ratio_bench: the game did not start\n");
        return false;
    }
    StartFloorGame(floor.game, floor.game.port, players);

    // A short warm-up on each, not counted.
    Side* sides[2] = {&server, &floor};
    for (Side* s : sides) {
        if (!PlayRounds(*s, std::min(o.block, 500L))) return false;
        s->delays.clear();
        s->same_core_delays.clear();
        s->apart_delays.clear();
        s->same_core_rounds = s->apart_rounds = 0;
        s->client_waits = s->client_preempted = s->peer_waits = s->peer_preempted = 0;
        s->peer_migrations = 0;
        s->wall = 0;
        s->rounds = 0;
        s->anon_start = s->child.AnonKib();
        s->cpu_start_ns = s->child.ScheduledNs();
    }
    long blocks = (o.rounds + o.block - 1) / o.block;
    for (long b = 0; b < blocks; ++b) {
        long n = std::min(o.block, o.rounds - b * o.block);
        Side* first = b % 2 == 0 ? &server : &floor;
        Side* second = b % 2 == 0 ? &floor : &server;
        if (!PlayRounds(*first, n) || !PlayRounds(*second, n)) return false;
    }
    for (Side* s : sides) {
        s->anon_end = s->child.AnonKib();
        s->cpu_seconds = static_cast<double>(s->child.ScheduledNs() - s->cpu_start_ns) / 1e9;
        s->child.Signal(SIGTERM);
        rusage usage{};
        s->exit_status = s->child.Reap(std::chrono::seconds(10), usage);
        s->user = UserSeconds(usage);
        s->system = SystemSeconds(usage);
    }
    if (server.exit_status != 1)
        fprintf(stderr, "ratio_bench: the server ended with status %d, not 1\n",
                server.exit_status);

    Spread sp[2] = {SpreadOf(server.delays), SpreadOf(floor.delays)};
    struct Scheduling {
        double same_share, same_median, apart_median;
        double client_waits, client_preempted, peer_waits, peer_preempted, peer_migrations;
    } sched[2]{};
    double cpu[2], rate[2];
    for (int i = 0; i < 2; ++i) {
        cpu[i] = sides[i]->cpu_seconds * 1e6 / static_cast<double>(sides[i]->rounds);
        rate[i] = static_cast<double>(sides[i]->rounds) / sides[i]->wall;
    }
    for (int i = 0; i < 2; ++i) {
        Side& s = *sides[i];
        double life = s.user + s.system;
        long sampled = s.same_core_rounds + s.apart_rounds;
        double same_share =
            sampled > 0 ? static_cast<double>(s.same_core_rounds) / static_cast<double>(sampled)
                        : 0.0;
        double same_median = SpreadOf(s.same_core_delays).median;
        double apart_median = SpreadOf(s.apart_delays).median;
        double rounds = static_cast<double>(s.rounds);
        printf("%dp x%-3d %-7s %8.1f %8.1f %8.1f %10.2f %6.0f%% %10.0f %7ld %7ld\n", players, extra,
               s.name, sp[i].median, sp[i].p99, sp[i].p999, cpu[i],
               life > 0 ? 100.0 * s.user / life : 0.0, rate[i], s.anon_start, s.anon_end);
        sched[i] = {same_share,
                    same_median,
                    apart_median,
                    static_cast<double>(s.client_waits) / rounds,
                    static_cast<double>(s.client_preempted) / rounds,
                    static_cast<double>(s.peer_waits) / rounds,
                    static_cast<double>(s.peer_preempted) / rounds,
                    static_cast<double>(s.peer_migrations) / rounds};
        if (csv)
            fprintf(csv,
                    "%d,%d,%s,%ld,%.2f,%.2f,%.2f,%.3f,%.3f,%.3f,%.0f,%ld,%ld,%.3f,%.2f,%.2f,%.3f,"
                    "%.3f,%.3f,%.3f,%.3f\n",
                    players, extra, s.name, s.rounds, sp[i].median, sp[i].p99, sp[i].p999, cpu[i],
                    s.user * 1e6 / rounds, s.system * 1e6 / rounds, rate[i], s.anon_start,
                    s.anon_end, same_share, same_median, apart_median, sched[i].client_waits,
                    sched[i].client_preempted, sched[i].peer_waits, sched[i].peer_preempted,
                    sched[i].peer_migrations);
    }
    printf("%dp x%-3d %-7s %8.3f %8.3f %8.3f %10.3f %7s %10.3f\n", players, extra, "ratio",
           sp[0].median / sp[1].median, sp[0].p99 / sp[1].p99, sp[0].p999 / sp[1].p999,
           cpu[0] / cpu[1], "", rate[0] / rate[1]);
    for (int i = 0; i < 2; ++i) {
        char placed[96] = "where it ran not sampled";
        if (o.sample_every > 0)
            snprintf(placed, sizeof placed,
                     "on the clients' core %3.0f%% (rtt med %.1f us; %.1f apart)",
                     100 * sched[i].same_share, sched[i].same_median, sched[i].apart_median);
        printf(
            "%dp x%-3d %-7s %s; switches a round: clients %.2f + %.2f preempted, %s %.2f + %.2f; "
            "moved to another core %.2f a round\n",
            players, extra, sides[i]->name, placed, sched[i].client_waits,
            sched[i].client_preempted, sides[i]->name, sched[i].peer_waits, sched[i].peer_preempted,
            sched[i].peer_migrations);
    }
    if (o.csv_dir[0] != '\0')
        WriteHistogram(std::string(o.csv_dir) + "/roundtrip_" + std::to_string(players) + "p_x" +
                           std::to_string(extra) + ".csv",
                       server.delays, floor.delays);
    return true;
}

// Anonymous memory of one server over a long game, sampled as it goes.
bool RunMemoryGame(const Options& o) {
    Side server;
    server.name = "server";
    if (!StartChild(server, o.server, {"-N", std::to_string(kMaxSlots)}, o.server_cpus.list()))
        return false;
    std::vector<BenchGame*> games{&server.game};
    if (!StartServerGames(games, kMaxSlots, std::chrono::seconds(20))) return false;
    printf("\nanonymous memory of one server over %ld tics, 4 players:\n%10s %10s\n",
           o.memory_rounds, "tics", "RssAnon KiB");
    long step = std::max(1L, o.memory_rounds / 10);
    printf("%10d %10ld\n", 0, server.child.AnonKib());
    for (long done = 0; done < o.memory_rounds;) {
        long n = std::min(step, o.memory_rounds - done);
        if (!PlayRounds(server, n)) return false;
        server.delays.clear();
        done += n;
        printf("%10ld %10ld\n", done, server.child.AnonKib());
        fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    signal(SIGPIPE, SIG_IGN);
    PinThisThread(o.client_cpus.list());
    printf("ratio_bench: %s against %s%s, %ld rounds each in blocks of %ld\n", o.server, o.floor,
           o.floor_batched ? " (batched)" : "", o.rounds, o.block);
    PrintMachine();
    printf("%-8s %-7s %8s %8s %8s %10s %7s %10s %7s %7s\n", "game", "peer", "rtt med", "p99",
           "p99.9", "cpu/round", "user", "rounds/s", "anon", "anon");
    printf("%-8s %-7s %8s %8s %8s %10s %7s %10s %7s %7s\n", "", "", "us", "us", "us", "us", "share",
           "", "KiB", "KiB end");
    FILE* csv = nullptr;
    if (!OpenCsv(o.csv_dir, "ratio.csv", "ratio_bench",
                 "players,extra_tics,peer,rounds,rtt_median_us,rtt_p99_us,rtt_p999_us,"
                 "cpu_us_per_round,user_us_per_round,system_us_per_round,rounds_per_s,"
                 "anon_kib_start,anon_kib_end,same_core_share,rtt_median_same_core_us,"
                 "rtt_median_apart_us,client_waits_per_round,client_preempted_per_round,"
                 "peer_waits_per_round,peer_preempted_per_round,peer_migrations_per_round\n",
                 csv))
        return 1;
    for (long p : o.players)
        for (long x : o.extra)
            if (!RunConfiguration(o, static_cast<int>(p), static_cast<int>(x), csv)) return 1;
    if (csv) fclose(csv);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    printf("clients (this process, one thread): %.2f s user, %.2f s system\n", UserSeconds(self),
           SystemSeconds(self));
    printf(
        "rtt: from the last client's send of a tic to each client's receipt of it.\n"
        "cpu/round: the peer's CPU time over the measured rounds (/proc/pid/schedstat);\n"
        "user share from its rusage. anon: RssAnon before and after the measured rounds.\n"
        "on the clients' core: the share of sampled rounds (every %ld) after which the peer had\n"
        "last run there, and the median round trip of those rounds and of the other sampled ones.\n"
        "switches: context switches per round over the measured rounds, waiting + preempted;\n"
        "moved: the peer's migrations from one core to another per round.\n",
        o.sample_every);
    if (o.memory_rounds > 0 && !RunMemoryGame(o)) return 1;
    return 0;
}
