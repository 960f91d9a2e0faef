/*
 * Plays one client of a lockstep game against a server, and checks what several such clients saw.
 * Step is the engine: it drains the socket through Handle, then moves through joining, readiness,
 * making tics, asking for lost ones and quitting, with every timer measured against the time
 * passed in. Commands made and groups received are kept in vectors indexed by tic, so a vector's
 * size is also the next tic's number. RunSimClients steps a set of clients until a condition
 * holds, and LockstepFaults then compares their records.
 */
#include "client/sim_client.h"

#include <poll.h>

#include <algorithm>
#include <sstream>

namespace {

constexpr int kMaxCommandsPerPacket = 255;  // the count is one byte

}  // namespace

// The later initialisers read config_, not the moved-from parameter, so config_ must stay declared
// before socket_ and ready_. IPv4Peer runs even when server_address is set, because value_or
// evaluates its argument first.
SimClient::SimClient(SimClientConfig config)
    : config_(std::move(config)),
      socket_(config_.server_port,
              config_.server_address.value_or(IPv4Peer(config_.server_host, 0))),
      ready_(config_.ready_on_join) {
    socket_.AcceptOnlyFromServer();
}

void SimClient::Step(Clock::time_point now) {
    // The cap keeps a steady stream of packets from holding one Step forever.
    for (int i = 0; i < 100000; ++i) {
        std::optional<Bytes> packet = socket_.Poll();
        if (!packet) break;
        Handle(*packet, now);
    }
    // Tested after draining, so a shutdown that has just arrived stops this step's timed sends
    // too.
    if (shut_down_) return;

    if (!joined()) {
        if (now >= next_join_) {
            Send(JoinPacket(config_.slot_request));
            next_join_ = now + config_.retry;
        }
        return;
    }
    if (!ready_) {
        // Waiting to say ready: keep talking, so an idle limit does not free
        // the slot. The server answers with the setup again, which changes
        // nothing here.
        if (now >= next_keep_alive_) {
            // The first pass finds the timer unset and merely arms it: the join just answered
            // needs no repeat yet.
            if (next_keep_alive_ != Clock::time_point{})
                Send(JoinPacket(static_cast<int16_t>(slot_)));
            next_keep_alive_ = now + config_.keep_alive;
        }
        return;
    }
    // Ready: PKT_GO is repeated until the game starts, which keeps it heard.
    if (!started_ && now >= next_go_) {
        Send(GoPacket(static_cast<uint8_t>(slot_)));
        // The count also lets MayMakeTic run ahead of the start when tics_before_start is set.
        ++go_sent_;
        next_go_ = now + config_.retry;
    }

    bool made_one = false;
    // A late step may make several tics here; they leave together in one SendTics call.
    while (MayMakeTic(now)) {
        if (made_.empty()) {
            // Tic 0 anchors the pacing of all later tics. Made before the start, it also starts
            // the clock for asking for resends.
            first_tic_at_ = now;
            if (!started_) progress_at_ = now;
        }
        made_.push_back(config_.command(slot_, static_cast<int32_t>(made_.size())));
        made_at_.push_back(now);
        made_one = true;
    }
    bool unacknowledged = Unacknowledged() < static_cast<int64_t>(made_.size());
    // Old tics go out again after a retry interval without acknowledgement: with 10 made and
    // Unacknowledged at 7, tics 7 to 9 are repeated.
    if (made_one || (unacknowledged && now >= tics_sent_at_ + config_.retry)) SendTics(now);

    // Nothing new for a while: the server's last tics may have been lost. A
    // client that sent its first tics before the start may have lost both
    // start signals and the first tics too; the server, holding all its tics,
    // would never send again unasked.
    bool waiting = started_ || !made_.empty();
    // Both clocks must run out; with progress_at_ alone, a stalled client would ask on every step.
    if (waiting && now >= progress_at_ + config_.retry && now >= resend_asked_at_ + config_.retry)
        AskResend(now);

    int32_t quit = config_.quit_tic;
    // INT32_MAX means no quit. Otherwise the client first makes and receives every tic below
    // quit_tic, then repeats PKT_QUIT until the server's own PKT_QUIT names its slot.
    if (quit != INT32_MAX && started_ && !quit_taken_ &&
        static_cast<int64_t>(made_.size()) >= quit && received_up_to() >= quit &&
        now >= next_quit_) {
        Send(QuitPacket(quit, static_cast<uint8_t>(slot_)));
        next_quit_ = now + config_.retry;
    }
}

// Tic n is due at the first tic's time plus n intervals, so a late step catches up instead of
// drifting. The lead limits how far it runs ahead: with 5 tics received and a lead of 2, tics 5
// and 6 may be made but 7 must wait.
bool SimClient::MayMakeTic(Clock::time_point now) const {
    if (!started_ && !(config_.tics_before_start && go_sent_ > 0)) return false;
    int64_t next = static_cast<int64_t>(made_.size());
    if (next > 0 && config_.tic_interval.count() > 0 &&
        now < first_tic_at_ + next * config_.tic_interval)
        return false;
    return next < config_.quit_tic && next < int64_t{received_up_to()} + config_.lead &&
           now >= paused_until_;
}

// The result is the first tic the server is not known to hold. Either source may be ahead, hence
// the maximum.
int32_t SimClient::Unacknowledged() const {
    // Tics it has been sent were delivered by every player still in, itself
    // included; PKT_RESEND says how far the server has its tics.
    return std::max(received_up_to(), server_expects_);
}

void SimClient::SendTics(Clock::time_point now) {
    int64_t from = Unacknowledged();
    // With 300 tics made and 10 acknowledged, this sends tics 10 to 264; the rest wait for the
    // acknowledgement to advance.
    int64_t end =
        std::min<int64_t>(static_cast<int64_t>(made_.size()), from + kMaxCommandsPerPacket);
    // Nothing is left to send when the server has every tic made so far, and tics_sent_at_ then
    // stays as it was.
    if (from < 0 || from >= end) return;
    std::vector<TicCommand> commands(made_.begin() + from, made_.begin() + end);
    Send(ClientTicsPacket(static_cast<int32_t>(from), static_cast<uint8_t>(slot_), commands));
    tics_sent_at_ = now;
    ++counts_.tic_packets_sent;
}

void SimClient::AskResend(Clock::time_point now) {
    Send(ResendPacket(received_up_to(), static_cast<uint8_t>(slot_)));
    resend_asked_at_ = now;
    // TakeTics compares this with its own position to avoid asking again for the same gap.
    resend_asked_for_ = received_up_to();
    ++counts_.resend_requests;
}

void SimClient::Handle(const Bytes& packet, Clock::time_point now) {
    if (packet.size() < kHeaderLength || !ChecksumOk(packet)) {
        ++counts_.unknown;
        return;
    }
    switch (TypeOf(packet)) {
        case PKT_SETUP:
            // The first setup fixes the slot; the copies that answer keep-alive joins are ignored.
            if (!joined() && packet.size() >= kSetupMinLength) {
                slot_ = packet[SETUP_RECORD + SR_YOUR_PLAYER];
                setup_ = packet;
            }
            break;
        case PKT_GO:
            // Repeated start signals must not refresh progress_at_, or they would put off the
            // resend request.
            if (joined() && !started_) {
                started_ = true;
                progress_at_ = now;
            }
            break;
        case PKT_SERVER_TICS: TakeTics(packet, now); break;
        case PKT_RESEND:
            ++counts_.server_resends;
            // The maximum keeps a delayed, older request from moving the acknowledged position
            // back.
            server_expects_ = std::max(server_expects_, TicOf(packet));
            if (joined()) SendTics(now);
            break;
        case PKT_MISC: ++counts_.misc; break;
        case PKT_QUIT:
            if (packet.size() > QUIT_SLOT) {
                quits_.emplace_back(packet[QUIT_SLOT], TicOf(packet));
                if (joined() && packet[QUIT_SLOT] == slot_) quit_taken_ = true;
            }
            break;
        case PKT_SHUTDOWN: shut_down_ = true; break;
        case PKT_BACKOFF:
            ++counts_.backoffs;
            // The pause stops new tics in MayMakeTic; tics already made can still be resent.
            paused_until_ = now + config_.backoff_pause;
            break;
        default: ++counts_.unknown; break;
    }
}

void SimClient::TakeTics(const Bytes& packet, Clock::time_point now) {
    std::optional<ServerTics> tics = ParseServerTics(packet);
    if (!tics || !joined() || tics->first_tic < 0) {
        ++counts_.unknown;
        return;
    }
    if (!started_) {
        started_ = true;  // its start signals were lost
        progress_at_ = now;
    }
    int32_t have = received_up_to();
    // Logged before the gap test, so packets dropped for coming too early are recorded as well.
    tic_packets_.push_back({tics->first_tic, static_cast<int>(tics->tics.size()), have});
    if (tics->first_tic > have) {
        // Lost or overtaken: ask for the missing tics once, then again only
        // after a while.
        ++counts_.gaps;
        // At position 10, a packet starting at 12 triggers a request for 10; one starting at 13
        // right after it does not.
        if (resend_asked_for_ != have || now >= resend_asked_at_ + config_.retry) AskResend(now);
        return;
    }
    for (size_t k = 0; k < tics->tics.size(); ++k) {
        int64_t t = int64_t{tics->first_tic} + static_cast<int64_t>(k);
        // Holding tics 0 to 9, a packet of 8 to 11 has 8 and 9 compared with the stored copies and
        // 10 and 11 appended. Repeats do not count as progress.
        if (t < static_cast<int64_t>(received_.size())) {
            ++counts_.repeats;
            if (received_[static_cast<size_t>(t)] != tics->tics[k]) ++counts_.mismatches;
        } else {
            received_.push_back(tics->tics[k]);
            received_at_.push_back(now);
            progress_at_ = now;
        }
    }
}

bool RunSimClients(const std::vector<SimClient*>& clients, const std::function<bool()>& done,
                   std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> fds(clients.size());
    for (long round = 0; round < 100'000'000; ++round) {
        auto now = std::chrono::steady_clock::now();
        for (SimClient* c : clients) c->Step(now);
        // Tested before the deadline, so success in the last round still counts, and even a zero
        // timeout gives every client one step.
        if (done()) return true;
        if (now >= deadline) return false;
        for (size_t i = 0; i < clients.size(); ++i) fds[i] = {clients[i]->fd(), POLLIN, 0};
        // Only paces the rounds: one that fails or is interrupted starts the
        // next round sooner, and the deadline bounds them all.
        (void)poll(fds.data(), fds.size(), 1);
    }
    return false;
}

// Returns the first fault found, or an empty string. The list must include every player in the
// game, because group sizes are checked against it.
std::string LockstepFaults(const std::vector<SimClient*>& clients, int32_t upto,
                           LeaverTics leavers) {
    std::ostringstream fault;
    if (clients.empty()) return "no clients";
    for (const SimClient* c : clients) {
        if (!c->joined()) return "a client never joined";
        int32_t needed = upto;
        // A client quitting at tic 40 of 100 then needs only the first 40.
        if (leavers == LeaverTics::UpToQuit) needed = std::min(upto, c->config().quit_tic);
        if (c->received_up_to() < needed) {
            fault << "player " << c->slot() << " received tics only up to " << c->received_up_to()
                  << ", not " << needed;
            return fault.str();
        }
        if (c->counts().mismatches != 0) {
            fault << "player " << c->slot() << " was sent " << c->counts().mismatches
                  << " copies of tics that differed from the first";
            return fault.str();
        }
    }
    for (int32_t t = 0; t < upto; ++t) {
        // The groups are compared among the clients that have the tic.
        const SimClient* first = nullptr;
        for (const SimClient* c : clients)
            if (t < c->received_up_to() && first == nullptr) first = c;
        if (first == nullptr) {
            fault << "no player received tic " << t;
            return fault.str();
        }
        const std::vector<ServerTicEntry>& group = first->received()[static_cast<size_t>(t)];
        for (const SimClient* c : clients) {
            // A client that left early may lack this tic; the first loop has already checked that
            // it got as many as it needed.
            if (t >= c->received_up_to()) continue;
            if (c->received()[static_cast<size_t>(t)] != group) {
                fault << "players " << first->slot() << " and " << c->slot()
                      << " were sent different commands for tic " << t;
                return fault.str();
            }
        }
        std::vector<const SimClient*> in;
        for (const SimClient* c : clients)
            if (t < c->config().quit_tic) in.push_back(c);
        // Entries are expected in ascending slot order, so sorting lets entry k be matched with
        // the k-th player.
        std::sort(in.begin(), in.end(),
                  [](const SimClient* a, const SimClient* b) { return a->slot() < b->slot(); });
        if (group.size() != in.size()) {
            fault << "tic " << t << " carries " << group.size() << " players, not " << in.size();
            return fault.str();
        }
        for (size_t k = 0; k < in.size(); ++k) {
            const SimClient& owner = *in[k];
            if (group[k].slot != owner.slot()) {
                fault << "tic " << t << " entry " << k << " is for player " << int{group[k].slot}
                      << ", not " << owner.slot();
                return fault.str();
            }
            // The size test comes first, since a group may carry a tic its owner never made.
            if (static_cast<size_t>(t) >= owner.made().size() ||
                group[k].command != owner.made()[static_cast<size_t>(t)]) {
                fault << "tic " << t << " carries a command player " << owner.slot()
                      << " did not make for it";
                return fault.str();
            }
        }
    }
    return {};
}
