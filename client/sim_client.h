// A simulated game client for end-to-end, soak and benchmark tests and for
// the operators' test client: it plays the client side of the protocol over
// a UDP socket aimed at the server or at a proxy in front of it, and records
// every command it is sent for every tic so a test can check that all
// clients saw the same game.
//
// It does not trust the network: it repeats its join, its PKT_GO, its tics
// and its quit until they take effect, answers the server's PKT_RESEND,
// asks for a resend when the server's tics show a gap or stop coming (or,
// after it has made its first tics, do not come at all), takes
// duplicated and reordered datagrams in its stride, and slows down when told
// to back off.
//
// Nothing runs on its own: Step() does whatever is due, and RunSimClients()
// steps a set of clients until a condition holds.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/packets.h"
#include "client/test_client.h"

struct SimClientConfig {
    // Where its datagrams go: the server's port, or a proxy's.
    int server_port = 0;
    // The server's IPv4 address, in host byte order.
    uint32_t server_host = kLoopbackHost;
    // The slot asked for in PKT_JOIN; outside 0..kMaxSlots-1 asks for any.
    int16_t slot_request = -1;
    // It makes commands for the tics below this one, waits until the server
    // has relayed all of them back, then leaves with PKT_QUIT at this tic.
    // INT32_MAX: it never leaves.
    int32_t quit_tic = INT32_MAX;
    // How many tics it may make beyond the last tic it has been sent, as a
    // game that has to wait for the others would.
    int32_t lead = 4;
    // How long it waits before repeating something that has not taken
    // effect: its join, PKT_GO, unacknowledged tics, a resend request, its
    // quit.
    std::chrono::milliseconds retry{20};
    // How long it makes no new tics after PKT_BACKOFF.
    std::chrono::milliseconds backoff_pause{20};
    // Once it has said it is ready it makes and sends its first `lead` tics
    // without waiting for the start signal, which the server stores like any
    // others: so a client whose two start signals were both lost still gets
    // the game going, and learns that it began from the first tics it is
    // sent.
    bool tics_before_start = true;
    // It says it is ready (PKT_GO) as soon as it has joined. When false it
    // waits for SayReady(), so that several clients can all join before
    // any of them becomes ready.
    bool ready_on_join = true;
    // While it has joined but not said ready it repeats its join this often,
    // so a server with an idle limit knows it is still there.
    std::chrono::milliseconds keep_alive{2000};
    // The command it sends for a tic.
    std::function<TicCommand(int slot, int32_t tic)> command = CommandFor;
    // The server's address, IPv4 or IPv6, in place of server_host.
    std::optional<PeerAddress> server_address{};
    // The pace of a real game: tic k is made no earlier than this many
    // intervals after its first tic. Zero: as fast as `lead` lets it.
    std::chrono::microseconds tic_interval{0};
};

// One PKT_SERVER_TICS as it arrived.
struct SimTicPacket {
    int32_t first_tic = 0;
    int count = 0;
    int32_t received_before = 0;  // tics it had in order when this came
};

struct SimCounts {
    int repeats = 0;          // copies of tics it already had
    int mismatches = 0;       // of those, copies that differed from the first
    int gaps = 0;             // tic packets that began after the next tic it needed
    int resend_requests = 0;  // PKT_RESEND it sent
    int server_resends = 0;   // PKT_RESEND it was sent
    int backoffs = 0;
    int misc = 0;  // PKT_MISC relayed to it
    int tic_packets_sent = 0;
    int unknown = 0;  // datagrams it could not make sense of
};

class SimClient {
public:
    explicit SimClient(SimClientConfig config);
    SimClient(const SimClient&) = delete;
    SimClient& operator=(const SimClient&) = delete;

    // Handles every datagram waiting on its socket, then does what is due
    // at `now`.
    void Step(std::chrono::steady_clock::time_point now);

    // Sends bytes as they are, for tests that add traffic of their own.
    void Send(const Bytes& packet) { socket_.Send(packet); }

    // Lets a client made with ready_on_join false say that it is ready.
    void SayReady() { ready_ = true; }

    int fd() const { return socket_.fd(); }
    int local_port() const { return socket_.local_port(); }
    int open_error() const { return socket_.open_error(); }  // 0: its socket is open
    const SimClientConfig& config() const { return config_; }

    bool joined() const { return slot_ >= 0; }
    int slot() const { return slot_; }
    const Bytes& setup() const { return setup_; }
    bool started() const { return started_; }
    // Its own PKT_QUIT has come back relayed: the server took it.
    bool quit_taken() const { return quit_taken_; }
    bool shut_down() const { return shut_down_; }

    // Tics 0 .. received_up_to() - 1 have been received, each group as first
    // sent; later copies are compared with it (counts().mismatches).
    int32_t received_up_to() const { return static_cast<int32_t>(received_.size()); }
    const std::vector<std::vector<ServerTicEntry>>& received() const { return received_; }
    // The commands it made, by tic, and when it made each one.
    const std::vector<TicCommand>& made() const { return made_; }
    const std::vector<std::chrono::steady_clock::time_point>& made_at() const { return made_at_; }
    // When the first copy of each tic arrived, by tic.
    const std::vector<std::chrono::steady_clock::time_point>& received_at() const {
        return received_at_;
    }
    const std::vector<SimTicPacket>& tic_packets() const { return tic_packets_; }
    // (slot, tic) of every PKT_QUIT relayed to it, in arrival order.
    const std::vector<std::pair<int, int32_t>>& quits() const { return quits_; }
    const SimCounts& counts() const { return counts_; }

private:
    using Clock = std::chrono::steady_clock;

    void Handle(const Bytes& packet, Clock::time_point now);
    void TakeTics(const Bytes& packet, Clock::time_point now);
    void SendTics(Clock::time_point now);
    void AskResend(Clock::time_point now);
    bool MayMakeTic(Clock::time_point now) const;
    // The first tic the server may not have yet.
    int32_t Unacknowledged() const;

    SimClientConfig config_;
    TestClient socket_;
    int slot_ = -1;
    Bytes setup_;
    bool started_ = false;
    bool quit_taken_ = false;
    bool shut_down_ = false;
    bool ready_ = false;
    int go_sent_ = 0;
    int32_t server_expects_ = 0;  // highest next-expected tic the server told it
    std::vector<TicCommand> made_;
    std::vector<Clock::time_point> made_at_;
    std::vector<std::vector<ServerTicEntry>> received_;
    std::vector<Clock::time_point> received_at_;
    std::vector<SimTicPacket> tic_packets_;
    std::vector<std::pair<int, int32_t>> quits_;
    SimCounts counts_;

    Clock::time_point next_join_{};
    Clock::time_point next_go_{};
    Clock::time_point next_keep_alive_{};
    Clock::time_point next_quit_{};
    Clock::time_point tics_sent_at_{};
    Clock::time_point progress_at_{};  // last time a new tic arrived
    Clock::time_point resend_asked_at_{};
    int32_t resend_asked_for_ = -1;
    Clock::time_point paused_until_{};
    Clock::time_point first_tic_at_{};  // when it made tic 0, for the pace
};

// Steps the clients, waiting on their sockets in between, until `done`
// returns true (checked after every round) or `timeout` has passed.
// Returns whether `done` held.
bool RunSimClients(const std::vector<SimClient*>& clients, const std::function<bool()>& done,
                   std::chrono::milliseconds timeout);

// How many of the tics a client that leaves before the end must have.
enum class LeaverTics {
    // All of them: the server goes on relaying the game to a player who has
    // left, and over links that lose nothing its last packets are on their
    // way before the last player's quit ends the game.
    All,
    // Those below its quit tic. Over a lossy link the game can end before the
    // server has sent a lost packet to a player who left again, so the later
    // tics may stop short; the ones it did receive are checked like the rest.
    UpToQuit,
};

// Checks the lockstep property over tics 0 .. upto - 1: every client
// received every one of them (a client that leaves before `upto`, as
// `leavers` says); all that received a tic received identical groups for it,
// every copy alike; each group holds, in ascending slot order, exactly the
// clients whose quit tic lies after the tic, each with the command that
// client made for it. Returns a description of the first fault, or an empty
// string.
std::string LockstepFaults(const std::vector<SimClient*>& clients, int32_t upto,
                           LeaverTics leavers = LeaverTics::All);
