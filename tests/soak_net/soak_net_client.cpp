// One simulated game client for the network soak (soak_net.sh): run inside a
// client's network namespace, aimed at the server's address there. It plays
// the game, checks every tic it was sent on its own, and writes one digest
// line per tic, so the orchestrator can compare what the clients in the
// other namespaces were sent.
//
// Every player's command for a tic is drawn from the seed, the slot and the
// tic (SoakCommand), so each client can check every entry of every group by
// itself: the right players, in slot order, each with the command its player
// made. The digests then show that all clients were sent the same groups.
//
// Signals: SIGTERM ends the game early and still writes what it has;
// SIGUSR1 makes it act as an impostor after its address has changed (see
// ImpostorRound).
//
// Prints "progress N" as tics arrive, then one "summary ..." line of
// key=value figures and a "fault: ..." line for each fault it found.
// Exit status: 0 no fault, 1 faults, 2 bad arguments, 3 it ran out of time.
#include <arpa/inet.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/packets.h"
#include "client/sim_client.h"
#include "tests/support/split_list.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_impostor = 0;

void OnSignal(int signo) {
    if (signo == SIGTERM) g_stop = 1;
    if (signo == SIGUSR1) g_impostor = 1;
}

uint64_t SplitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

TicCommand SoakCommand(uint64_t seed, int slot, int32_t tic) {
    uint64_t v = SplitMix(seed ^ (uint64_t(slot) << 40) ^ uint32_t(tic));
    TicCommand c{};
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(v >> (8 * i));
    return c;
}

// A command no player makes for that tic.
TicCommand MarkedCommand(uint64_t seed, int slot, int32_t tic) {
    TicCommand c = SoakCommand(seed, slot, tic);
    for (uint8_t& b : c) b = static_cast<uint8_t>(b ^ 0xa5);
    return c;
}

uint64_t GroupDigest(const std::vector<ServerTicEntry>& group) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
    mix(static_cast<uint8_t>(group.size()));
    for (const ServerTicEntry& e : group) {
        mix(e.slot);
        for (uint8_t b : e.command) mix(b);
    }
    return h;
}

int64_t WallNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Options {
    uint32_t host = 0;
    int port = 0;
    int slot = -1;
    int players = 4;
    int32_t quit_tic = INT32_MAX;
    // Planned quit tic per slot; -1: whatever tic the server relays for it.
    std::vector<int64_t> quits;
    uint64_t seed = 0;
    int32_t lead = 16;
    int retry_ms = 20;
    int backoff_ms = 20;
    int timeout_s = 600;
    int linger_s = 5;
    int progress_every = 500;
    std::string digest;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--host") {
            in_addr a{};
            if (inet_pton(AF_INET, v, &a) != 1) return false;
            o.host = ntohl(a.s_addr);
        } else if (key == "--port") o.port = std::atoi(v);
        else if (key == "--slot") o.slot = std::atoi(v);
        else if (key == "--players") o.players = std::atoi(v);
        else if (key == "--quit-tic") o.quit_tic = static_cast<int32_t>(std::atol(v));
        else if (key == "--quits") {
            o.quits.clear();
            // Each item ends at a comma or at the end of v, where atoll stops.
            for (std::string_view q : SplitList(v, ',', TrailingEmpty::Dropped))
                o.quits.push_back(q.starts_with('-') ? -1 : std::atoll(q.data()));
        } else if (key == "--seed") o.seed = std::strtoull(v, nullptr, 10);
        else if (key == "--lead") o.lead = std::atoi(v);
        else if (key == "--retry-ms") o.retry_ms = std::atoi(v);
        else if (key == "--backoff-ms") o.backoff_ms = std::atoi(v);
        else if (key == "--timeout-s") o.timeout_s = std::atoi(v);
        else if (key == "--linger-s") o.linger_s = std::atoi(v);
        else if (key == "--progress-every") o.progress_every = std::atoi(v);
        else if (key == "--digest") o.digest = v;
        else return false;
    }
    return o.host != 0 && o.port > 0 && o.slot >= 0 && o.slot < kMaxSlots && o.players >= 1 &&
           o.players <= kMaxSlots && int(o.quits.size()) == o.players && !o.digest.empty() &&
           o.lead > 0 && o.progress_every > 0;
}

// After its address has changed, the client keeps claiming its old slot
// from the new address: a misc packet, tics with commands its player never
// made starting at every tic the server may expect next, and a quit. If the
// server took any of it as that player's, the other clients would see the
// misc, a marked command or a quit from it.
int ImpostorRound(SimClient& c, const Options& o) {
    auto slot = static_cast<uint8_t>(c.slot());
    int sent = 0;
    c.Send(MiscPacket(slot, {'i', 'm', 'p'}));
    ++sent;
    int32_t from = c.received_up_to();
    auto made = static_cast<int32_t>(c.made().size());
    for (int32_t t = from; t <= made; ++t) {
        std::vector<TicCommand> marked;
        for (int32_t k = 0; k < 8; ++k) marked.push_back(MarkedCommand(o.seed, c.slot(), t + k));
        c.Send(ClientTicsPacket(t, slot, marked));
        ++sent;
    }
    c.Send(QuitPacket(from, slot));
    return sent + 1;
}

std::vector<std::string> CheckGame(const SimClient& c, const Options& o,
                                   const std::map<int, int32_t>& relayed_quits) {
    std::vector<std::string> faults;
    auto fault = [&faults](std::string text) {
        if (faults.size() < 20) faults.push_back(std::move(text));
    };
    if (c.counts().mismatches != 0)
        fault(std::to_string(c.counts().mismatches) + " copies of tics differed from the first");
    if (c.counts().unknown != 0)
        fault(std::to_string(c.counts().unknown) + " datagrams it could not make sense of");
    std::vector<int64_t> quit(o.players);
    for (int j = 0; j < o.players; ++j) {
        quit[j] = o.quits[j];
        if (quit[j] < 0) {
            auto it = relayed_quits.find(j);
            quit[j] = it == relayed_quits.end() ? INT64_MAX : it->second;
        }
    }
    for (int32_t t = 0; t < c.received_up_to(); ++t) {
        const std::vector<ServerTicEntry>& group = c.received()[static_cast<size_t>(t)];
        std::vector<int> expect;
        for (int j = 0; j < o.players; ++j)
            if (t < quit[j]) expect.push_back(j);
        bool same = group.size() == expect.size();
        for (size_t k = 0; same && k < group.size(); ++k) same = group[k].slot == expect[k];
        if (!same) {
            std::string got;
            for (const ServerTicEntry& e : group) got += std::to_string(e.slot) + " ";
            fault("tic " + std::to_string(t) + " carries players [ " + got + "], not " +
                  std::to_string(expect.size()) + " players in slot order");
            continue;
        }
        for (const ServerTicEntry& e : group)
            if (e.command != SoakCommand(o.seed, e.slot, t))
                fault("tic " + std::to_string(t) + " carries a command player " +
                      std::to_string(e.slot) + " did not make for it");
    }
    return faults;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --host A.B.C.D --port P --slot S --quits Q0,Q1,.. (- for "
                     "relayed) --quit-tic Q --seed N --digest FILE [--players N --lead L "
                     "--retry-ms MS --backoff-ms MS --timeout-s S --linger-s S "
                     "--progress-every N]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGUSR1, OnSignal);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const uint64_t seed = o.seed;
    SimClient client(SimClientConfig{
        .server_port = o.port,
        .server_host = o.host,
        .slot_request = static_cast<int16_t>(o.slot),
        .quit_tic = o.quit_tic,
        .lead = o.lead,
        .retry = std::chrono::milliseconds(o.retry_ms),
        .backoff_pause = std::chrono::milliseconds(o.backoff_ms),
        .command = [seed](int slot, int32_t tic) { return SoakCommand(seed, slot, tic); },
    });

    using Clock = std::chrono::steady_clock;
    std::map<int, int32_t> relayed_quits;  // first relayed quit tic per slot
    std::map<int, int64_t> quit_arrivals;  // when it arrived, wall-clock ns
    size_t quits_seen = 0;
    int32_t progress_shown = 0;
    int32_t last_count = 0;
    Clock::time_point last_progress = Clock::now();
    Clock::time_point next_impostor{};
    int impostor_sent = 0;
    bool impostor_told = false;
    std::string end = "timeout";

    auto done = [&]() {
        auto now = Clock::now();
        for (; quits_seen < client.quits().size(); ++quits_seen) {
            auto [slot, tic] = client.quits()[quits_seen];
            if (relayed_quits.emplace(slot, tic).second) {
                quit_arrivals[slot] = WallNanoseconds();
                std::printf("quit slot=%d tic=%d\n", slot, tic);
            }
        }
        int32_t have = client.received_up_to();
        if (have != last_count) {
            last_count = have;
            last_progress = now;
        }
        if (have >= progress_shown + o.progress_every) {
            progress_shown = have - have % o.progress_every;
            std::printf("progress %d\n", have);
        }
        if (g_impostor && client.joined()) {
            if (!impostor_told) {
                impostor_told = true;
                std::printf("impostor from tic %d\n", have);
            }
            if (now >= next_impostor) {
                impostor_sent += ImpostorRound(client, o);
                next_impostor = now + std::chrono::milliseconds(o.retry_ms);
            }
        }
        if (g_stop) {
            end = "stopped";
            return true;
        }
        if (client.quit_taken()) {
            end = "quit";
            return true;
        }
        if (client.shut_down()) {
            end = "shutdown";
            return true;
        }
        // All its tics are in and it has been sending its quit, but nothing
        // more comes: the server has gone, and its shutdown notice was lost.
        if (o.quit_tic != INT32_MAX && have >= o.quit_tic &&
            now >= last_progress + std::chrono::seconds(o.linger_s)) {
            end = "silence";
            return true;
        }
        return false;
    };
    bool finished = RunSimClients({&client}, done, std::chrono::seconds(o.timeout_s));

    std::vector<std::string> faults = CheckGame(client, o, relayed_quits);
    bool played_out = end == "quit" || end == "shutdown" || end == "silence";
    if (played_out && client.received_up_to() < o.quit_tic)
        faults.push_back("it was sent tics only up to " + std::to_string(client.received_up_to()) +
                         ", not " + std::to_string(o.quit_tic));

    std::FILE* digest = std::fopen(o.digest.c_str(), "w");
    if (digest == nullptr) {
        faults.push_back("cannot write " + o.digest);
    } else {
        for (const std::vector<ServerTicEntry>& group : client.received())
            std::fprintf(digest, "%016llx\n", static_cast<unsigned long long>(GroupDigest(group)));
        std::fclose(digest);
    }

    const SimCounts& n = client.counts();
    std::string quits;
    for (auto [slot, tic] : relayed_quits)
        quits += (quits.empty() ? "" : ",") + std::to_string(slot) + ":" + std::to_string(tic) +
                 "@" + std::to_string(quit_arrivals[slot]);
    std::printf(
        "summary slot=%d end=%s received=%d made=%zu tic_packets_sent=%d resend_requests=%d "
        "server_resends=%d gaps=%d repeats=%d backoffs=%d misc=%d unknown=%d shut_down=%d "
        "quit_taken=%d impostor_sent=%d quits=%s\n",
        client.slot(), end.c_str(), client.received_up_to(), client.made().size(),
        n.tic_packets_sent, n.resend_requests, n.server_resends, n.gaps, n.repeats, n.backoffs,
        n.misc, n.unknown, int{client.shut_down()}, int{client.quit_taken()}, impostor_sent,
        quits.empty() ? "none" : quits.c_str());
    for (const std::string& f : faults) std::printf("fault: %s\n", f.c_str());
    if (!finished) return 3;
    return faults.empty() ? 0 : 1;
}
