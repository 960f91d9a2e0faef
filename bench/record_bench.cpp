// What game records (-R) cost: the server's CPU per game-second at the
// game's pace with and without recording, the record's bytes per game-hour,
// and how fast `lumdra_record replay` serves a long record to a client that
// takes tics as fast as it can.
//
// Each round plays one game without -R and one with it, in alternating
// order, each of --seconds at 35 tics a second with --players simulated
// clients; the server's user and system time come from wait4 when it exits
// after the game.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_options.h"
#include "bench/bench_process.h"
#include "client/sim_client.h"
#include "client/stats.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTicsPerSecond = 35;

struct Options {
    long seconds = 20;
    long rounds = 3;
    long players = 4;
    long replay_tics = 50000;
};

struct Game {
    double cpu_seconds = 0;
    double game_seconds = 0;
    long record_bytes = 0;
    std::string record;  // its path, when one was written
};

std::vector<std::unique_ptr<SimClient>> Clients(int port, long players, int32_t tics,
                                                std::chrono::microseconds interval) {
    std::vector<std::unique_ptr<SimClient>> clients;
    for (long i = 0; i < players; ++i)
        clients.push_back(std::make_unique<SimClient>(
            SimClientConfig{.server_port = port, .quit_tic = tics, .tic_interval = interval}));
    return clients;
}

// One game played to its end; false when it did not end.
bool PlayGame(const Options& o, const std::string& records, int32_t tics,
              std::chrono::microseconds interval, Game& game) {
    std::vector<std::string> args{"-N", std::to_string(o.players)};
    if (!records.empty()) args.insert(args.end(), {"-R", records});
    BenchChild server;
    int port = server.StartOnFreePort(LUMDRA_SERVER_PATH, args);
    if (port == 0) return false;
    std::vector<std::unique_ptr<SimClient>> owned = Clients(port, o.players, tics, interval);
    std::vector<SimClient*> clients;
    for (auto& c : owned) clients.push_back(c.get());
    auto start = std::chrono::steady_clock::now();
    bool ended = RunSimClients(
        clients,
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [](SimClient* c) { return c->shut_down() || c->quit_taken(); });
        },
        std::chrono::seconds(tics / kTicsPerSecond * 2 + 60));
    rusage usage{};
    int status = server.Reap(30s, usage);
    game.cpu_seconds = UserSeconds(usage) + SystemSeconds(usage);
    game.game_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!records.empty()) {
        for (const auto& entry : std::filesystem::directory_iterator(records)) {
            game.record = entry.path().string();
            game.record_bytes = static_cast<long>(entry.file_size());
        }
    }
    return ended && status == 0;
}

// The median of the rounds.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Percentile(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const BenchOption table[] = {
        {"--seconds", "N", &o.seconds, 1, 3600, "game seconds of each game (20)"},
        {"--rounds", "N", &o.rounds, 1, 1000, "games with and without -R each (3)"},
        {"--players", "N", &o.players, 1, 4, "players of each game (4)"},
        {"--replay-tics", "N", &o.replay_tics, 10, 10000000, "tics of the replayed record (50000)"},
    };
    if (!ParseBenchOptions(argc, argv, "record_bench", table)) return 2;
    signal(SIGPIPE, SIG_IGN);
    printf("record_bench: %ld rounds of a %ld-player game of %ld s at %d tics/s, with and "
           "without -R\n",
           o.rounds, o.players, o.seconds, kTicsPerSecond);
    PrintMachine();
    const auto pace = std::chrono::microseconds(1000000 / kTicsPerSecond);
    const int32_t tics = static_cast<int32_t>(o.seconds * kTicsPerSecond);
    std::vector<double> per_second[2];
    std::vector<double> bytes_per_hour;
    for (long r = 0; r < o.rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            int recording = (static_cast<int>(r) + side) % 2;
            TempDir dir{"lumdra-record-bench"};
            Game game;
            if (!PlayGame(o, recording ? dir.path() : "", tics, pace, game)) {
                fprintf(stderr, "record_bench: a game did not end\n");
                return 1;
            }
            per_second[recording].push_back(game.cpu_seconds * 1000 / game.game_seconds);
            if (recording)
                bytes_per_hour.push_back(static_cast<double>(game.record_bytes) /
                                         game.game_seconds * 3600);
        }
    }
    double off = Median(per_second[0]), on = Median(per_second[1]);
    printf("%-22s %14s %14s\n", "server", "cpu ms/game-s", "");
    printf("%-22s %14.3f\n", "without -R", off);
    printf("%-22s %14.3f %+13.1f%%\n", "with -R", on, off > 0 ? (on - off) / off * 100 : 0.0);
    printf("record: %.2f MB per game-hour (%ld players)\n", Median(bytes_per_hour) / 1e6,
           o.players);

    // A long record, made as fast as lockstep allows, then served back.
    TempDir dir{"lumdra-record-bench"};
    Game made;
    if (!PlayGame(o, dir.path(), static_cast<int32_t>(o.replay_tics), 0us, made) ||
        made.record.empty()) {
        fprintf(stderr, "record_bench: the game to replay did not end\n");
        return 1;
    }
    BenchChild replay;
    int port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        int candidate = FreeUdpPort();
        if (replay.Start(LUMDRA_RECORD_PATH, {"replay", "--port", std::to_string(candidate),
                                              "--speed", "0", made.record}) &&
            replay.WaitForOutput("Replaying on port", 10s))
            port = candidate;
    }
    if (port == 0) {
        fprintf(stderr, "record_bench: the replay did not start\n");
        return 1;
    }
    SimClient watcher({.server_port = port});
    std::chrono::steady_clock::time_point began{}, received{};
    const int32_t wanted = static_cast<int32_t>(o.replay_tics);
    bool done = RunSimClients(
        {&watcher},
        [&] {
            auto now = std::chrono::steady_clock::now();
            if (watcher.started() && began == std::chrono::steady_clock::time_point{}) began = now;
            if (watcher.received_up_to() >= wanted &&
                received == std::chrono::steady_clock::time_point{})
                received = now;
            return watcher.shut_down();
        },
        300s);
    double seconds = std::chrono::duration<double>(received - began).count();
    rusage usage{};
    replay.Reap(30s, usage);
    if (!done) {
        fprintf(stderr, "record_bench: the replay did not end\n");
        return 1;
    }
    printf("replay: %d tics to one client in %.3f s: %.0f tics/s (%.0fx the game's pace), "
           "replay cpu %.3f s\n",
           wanted, seconds, wanted / seconds, wanted / seconds / kTicsPerSecond,
           UserSeconds(usage) + SystemSeconds(usage));
    printf("cpu ms/game-s: the server's user + system time (wait4) over the game's wall time,\n"
           "start-up included; median of the rounds. The replay is timed from its start signal\n"
           "to the last tic received, paced by the client's own tics (--speed 0).\n");
    return 0;
}
