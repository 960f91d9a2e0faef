// The clients the benchmarks play with, against the server or against the
// floor reflector alike: each game's players send their command for a tic,
// and each client notes when the tic comes back. A server game is joined
// and started by simulated clients (client/sim_client.h), whose sockets the
// bench then drives itself: one datagram per client and tic, read with a
// time stamp as soon as it arrives, so thousands of clients fit on a few
// threads.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/sim_client.h"
#include "client/test_client.h"

using BenchClock = std::chrono::steady_clock;

// What the floor reflector sends back per round: the size of the server's
// tic packet for `players` players repeating `extra_tics` tics.
size_t ServerTicsBytes(int players, int extra_tics);

// The floor reflector's arguments (after its port) to stand in for a server
// of `players` players repeating `extra_tics` tics; `batched`: a batch of
// datagrams per system call.
std::vector<std::string> FloorArgs(int players, int extra_tics, bool batched);

struct BenchGame {
    bool floor = false;  // played against a floor reflector
    int port = 0;
    int players = 0;
    sockaddr_in to{};                                  // 127.0.0.1:port
    std::vector<std::unique_ptr<SimClient>> starters;  // a server game's sockets
    std::vector<std::unique_ptr<TestClient>> sockets;  // a floor game's
    std::vector<int> fds;
    std::vector<uint8_t> slots;
    std::vector<int32_t> received_up_to;  // per client: tics it has in order
    std::vector<bool> fell_behind;        // per client: lacked a tic when the next was due
    int32_t next_tic = 0;                 // the next tic its players send
    static constexpr size_t kRing = 256;
    std::array<BenchClock::time_point, kRing> last_send{};  // per tic, the last client's send
    int64_t late_tics = 0;  // client tics sent while the one before was missing
    int64_t resends = 0;    // resend requests either way
};

// Builds a game of `players` clients aimed at `port`; a server game is joined
// and started here (false when that did not happen within `timeout`).
bool StartFloorGame(BenchGame& game, int port, int players);
bool StartServerGames(std::vector<BenchGame*>& games, int players,
                      std::chrono::milliseconds timeout);

// Every player of the game sends its command for the game's next tic (and
// any of its tics not yet relayed back); returns the time of the last send.
BenchClock::time_point SendNextTic(BenchGame& game);

// Reads every datagram waiting on client c's socket; each tic that comes
// back adds the time since its last send, in microseconds, to `delays`.
void ReadClient(BenchGame& game, int c, std::vector<float>& delays);

// Whether every client has tic `tic`.
bool AllHave(const BenchGame& game, int32_t tic);

// Reads the clients' sockets as datagrams come until every client has tic
// `tic`; false when it did not come back (2 s with nothing, or 1000 waits).
// `fds` is room for the poll, kept by the caller from round to round.
bool AwaitTic(BenchGame& game, int32_t tic, std::vector<pollfd>& fds, std::vector<float>& delays);

// Median and tail of a sample (sorted in place), nearest-rank percentiles
// (client/stats.h); 0 for an empty one.
struct Spread {
    double median = 0, p99 = 0, p999 = 0, max = 0;
    size_t count = 0;
};
Spread SpreadOf(std::vector<float>& sample);
