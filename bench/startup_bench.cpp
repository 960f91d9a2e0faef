// What starting costs: an idle server started and stopped, side by side with
// the floor reflector started and stopped the same way. Each start runs
// until its banner, then takes SIGTERM; its whole life's CPU time (user and
// system, from wait4) is what a short-lived game pays before its first tic.
// The two alternate, so both see the same machine.
//
//   startup_bench [--starts N] [--cpus LIST] [--server PATH] [--floor PATH]
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_options.h"
#include "bench/bench_process.h"
#include "tests/support/server_process.h"

namespace {

constexpr int kPlayers = kMaxSlots;  // a full server

struct Options {
    long starts = 40;
    CpuList cpus;
    const char* server = LUMDRA_SERVER_PATH;
    const char* floor = FLOOR_REFLECTOR_PATH;
};

struct Life {
    double user_us = 0, system_us = 0, wall_ms = 0;
};

// One start to banner and stop; false when it did not come up.
bool StartAndStop(const std::string& path, bool server, const Options& o, Life& life) {
    int port = FreeUdpPort();
    std::vector<std::string> args = server
                                        ? std::vector<std::string>{"-N", std::to_string(kPlayers)}
                                        : FloorArgs(kPlayers, 0, true);
    BenchChild child;
    auto start = BenchClock::now();
    if (!child.StartOnPort(port, path, args)) return false;
    child.Pin(o.cpus.list());
    if (!child.WaitForBanner(std::chrono::seconds(10))) return false;
    child.Signal(SIGTERM);
    rusage usage{};
    child.Reap(std::chrono::seconds(10), usage);
    life.wall_ms = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
    life.user_us = UserSeconds(usage) * 1e6;
    life.system_us = SystemSeconds(usage) * 1e6;
    return true;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const BenchOption table[] = {
        {"--starts", "N", &o.starts, 1, 100000, "starts of each (40)"},
        {"--cpus", "CPUS", &o.cpus, 0, 0, "cores for both (pinned once started)"},
        {"--server", "PATH", &o.server, 0, 0, "the server binary"},
        {"--floor", "PATH", &o.floor, 0, 0, "the floor reflector binary"},
    };
    if (!ParseBenchOptions(argc, argv, "startup_bench", table)) return 2;
    signal(SIGPIPE, SIG_IGN);
    printf("startup_bench: %s and %s, %ld starts each, alternating\n", o.server, o.floor, o.starts);
    PrintMachine();
    std::vector<double> cpu[2], user[2], system[2], wall[2];
    for (long i = 0; i < o.starts; ++i) {
        for (int side = 0; side < 2; ++side) {
            // Which goes first alternates too.
            int which = (static_cast<int>(i) + side) % 2;
            Life life;
            if (!StartAndStop(which == 0 ? o.server : o.floor, which == 0, o, life)) {
                fprintf(stderr, "startup_bench: %s did not start\n",
                        which == 0 ? o.server : o.floor);
                return 1;
            }
            cpu[which].push_back(life.user_us + life.system_us);
            user[which].push_back(life.user_us);
            system[which].push_back(life.system_us);
            wall[which].push_back(life.wall_ms);
        }
    }
    printf("%-7s %12s %10s %10s %10s %12s\n", "peer", "cpu med us", "user us", "system us",
           "cpu min us", "to banner ms");
    const char* names[2] = {"server", "floor"};
    for (int s = 0; s < 2; ++s)
        printf("%-7s %12.0f %10.0f %10.0f %10.0f %12.2f\n", names[s], Median(cpu[s]),
               Median(user[s]), Median(system[s]), *std::min_element(cpu[s].begin(), cpu[s].end()),
               Median(wall[s]));
    printf("%-7s %12.2f %10s %10s %10.2f %12.2f\n", "ratio", Median(cpu[0]) / Median(cpu[1]), "",
           "",
           *std::min_element(cpu[0].begin(), cpu[0].end()) /
               *std::min_element(cpu[1].begin(), cpu[1].end()),
           Median(wall[0]) / Median(wall[1]));
    printf("cpu: user + system time of each whole life, start to banner to SIGTERM (wait4);\n"
           "to banner: from the spawn to the banner read, plus the stop. user and system are\n"
           "the kernel's split of that time by clock ticks, their sum is exact.\n");
    return 0;
}
