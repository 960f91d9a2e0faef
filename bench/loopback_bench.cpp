// The built server on a loopback port, played by four simulated clients
// that make their commands as fast as the protocol lets them: each runs at
// most `lead` tics ahead of what it has been sent, and nothing else paces
// it. Reports wall time and tics per second of the whole game (joins to the
// server's exit) and the server's CPU time and peak RSS, taken from the
// child's rusage when it is reaped. The game is checked for lockstep.
//
//   loopback_bench [tics] [lead]   (defaults: 20000 tics; a game each with
//                                   leads 1, 4 and 16)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_process.h"
#include "client/sim_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPlayers = kMaxSlots;  // a full server

// The server as a child: stdout read through a pipe until the banner,
// stderr (the status line) to /dev/null.
struct BenchServer {
    BenchChild child;
    int port = 0;
};

struct Result {
    double wall_seconds = 0;
    double server_user = 0;
    double server_system = 0;
    long server_max_rss_kib = 0;
    int exit_status = -1;
    int backoffs = 0;
    int resend_requests = 0;
    int tic_packets_sent = 0;
    size_t tic_packets_received = 0;
};

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Starts a server for four players on a free port and waits for its banner.
bool StartServer(BenchServer& server) {
    server.port =
        server.child.StartOnFreePort(LUMDRA_SERVER_PATH, {"-N", std::to_string(kPlayers)});
    if (server.port == 0) {
        fprintf(stderr, "loopback_bench: could not start %s\n", LUMDRA_SERVER_PATH);
        return false;
    }
    if (!server.child.WaitForBanner(std::chrono::seconds(10))) {
        fprintf(stderr, "loopback_bench: no banner from the server\n");
        return false;
    }
    return true;
}

bool RunGame(BenchServer& server, int32_t tics, int32_t lead, Result& out) {
    int port = server.port;
    std::vector<std::unique_ptr<SimClient>> owned;
    std::vector<SimClient*> clients;
    for (int i = 0; i < kPlayers; ++i) {
        owned.push_back(std::make_unique<SimClient>(
            SimClientConfig{.server_port = port, .quit_tic = tics, .lead = lead}));
        clients.push_back(owned.back().get());
    }
    auto all_shut_down = [&] {
        for (const SimClient* c : clients)
            if (!c->shut_down()) return false;
        return true;
    };

    auto start = Clock::now();
    bool finished = RunSimClients(clients, all_shut_down, std::chrono::minutes(5));
    Result r;
    rusage usage{};
    r.exit_status = server.child.Reap(std::chrono::seconds(10), usage);
    bool reaped = r.exit_status >= 0 && r.exit_status < 128;
    r.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!finished || !reaped || r.exit_status != 0) {
        fprintf(stderr, "loopback_bench: the game did not end (clients done: %s, exit status %d)\n",
                finished ? "yes" : "no", r.exit_status);
        return false;
    }
    std::string fault = LockstepFaults(clients, tics);
    if (!fault.empty()) {
        fprintf(stderr, "loopback_bench: %s\n", fault.c_str());
        return false;
    }
    r.server_user = Seconds(usage.ru_utime);
    r.server_system = Seconds(usage.ru_stime);
    r.server_max_rss_kib = usage.ru_maxrss;
    for (const SimClient* c : clients) {
        r.backoffs += c->counts().backoffs;
        r.resend_requests += c->counts().resend_requests;
        r.tic_packets_sent += c->counts().tic_packets_sent;
        r.tic_packets_received += c->tic_packets().size();
    }
    out = r;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long tics = argc > 1 ? strtol(argv[1], nullptr, 10) : 20000;
    long lead = argc > 2 ? strtol(argv[2], nullptr, 10) : 0;
    if (tics < 1 || tics > 10'000'000 || lead < 0 || lead > 1000) {
        fprintf(stderr,
                "usage: loopback_bench [tics] [lead]   (tics 1 to 10000000, default 20000;\n"
                "       lead 1 to 1000, default: a game each with leads 1, 4 and 16)\n");
        return 2;
    }
    std::vector<int32_t> leads;
    if (lead > 0) leads.push_back(static_cast<int32_t>(lead));
    else leads = {1, 4, 16};

    printf("loopback_bench: %s, 4 simulated clients on 127.0.0.1, %ld tics per game\n",
           LUMDRA_SERVER_PATH, tics);
    WarnWhenUnoptimised();
    printf("%5s %8s %9s %10s %10s %10s %10s %11s %9s %8s\n", "lead", "wall s", "tics/s",
           "server cpu", "(user", "system)", "cpu us/tic", "max RSS KiB", "backoffs", "resends");
    // Every server is started before the first game: a child's max RSS
    // counts the memory of the process that spawned it, and this one grows
    // with the tics its clients record.
    std::vector<std::unique_ptr<BenchServer>> servers;
    for (size_t i = 0; i < leads.size(); ++i) {
        servers.push_back(std::make_unique<BenchServer>());
        if (!StartServer(*servers.back())) return 1;
    }
    for (size_t i = 0; i < leads.size(); ++i) {
        int32_t l = leads[i];
        Result r;
        if (!RunGame(*servers[i], static_cast<int32_t>(tics), l, r)) return 1;
        double cpu = r.server_user + r.server_system;
        printf("%5d %8.2f %9.0f %10.3f %10.3f %10.3f %10.2f %11ld %9d %8d\n", l, r.wall_seconds,
               static_cast<double>(tics) / r.wall_seconds, cpu, r.server_user, r.server_system,
               cpu * 1e6 / static_cast<double>(tics), r.server_max_rss_kib, r.backoffs,
               r.resend_requests);
        printf("      tic packets: %d from the clients, %zu from the server\n", r.tic_packets_sent,
               r.tic_packets_received);
    }
    printf("lead: tics a client may make beyond what it has been sent (1: one tic per round\n"
           "trip). Wall time runs from the first join to the server's exit; CPU time and max RSS\n"
           "are the server's own (wait4); the clients run in this process, on one thread.\n");
    return 0;
}
