// The server's logic in process over the fake transport: datagrams are
// handed to the dispatch one at a time as the drain would, and a test ends
// loop passes itself, so it can count them exactly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/transport.h"
#include "console/console.h"
#include "server/join.h"
#include "server/loop.h"
#include "tests/support/fake_transport.h"
#include "client/packets.h"

// An address off this host, of the documentation range 192.0.2.0/24.
inline PeerAddress Remote(uint8_t host, uint16_t port = 40000) {
    return IPv4Peer(0xc0000200u | host, port);
}

// 2001:db8:0:<net>::<host>, off this host.
inline PeerAddress Remote6(uint8_t net, uint8_t host, uint16_t port = 40000) {
    PeerAddress a;
    a.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net, 0, 0, 0, 0, 0, 0, 0, host};
    a.port = port;
    return a;
}

class InProcessServer {
public:
    // The receive buffer past the received bytes holds `fill`, so a test can
    // show that no handler reads bytes that did not arrive.
    explicit InProcessServer(uint8_t fill = 0) : fill_(fill) { Reset(); }

    // A new server (and fake transport), for the next case of a table.
    void Reset() {
        fake::Reset();
        state = ServerState{};
        ResetSlots(state.slots);
    }

    // Receives one datagram from simulated sender `from` and dispatches it;
    // returns what the server sent in answer.
    std::vector<fake::Sent> Deliver(const Bytes& packet, int from) {
        return DeliverFrom(packet, fake::Address(from));
    }

    // The same from any address (for the reply budget, which counts source
    // addresses rather than senders); `outside`: it came in on an interface
    // other than loopback, as a forged loopback source from outside does.
    std::vector<fake::Sent> DeliverFrom(const Bytes& packet, PeerAddress from,
                                        bool outside = false) {
        if (outside) fake::InjectFromOutside(packet, from);
        else fake::Inject(packet, from);
        state.receive_buffer.fill(fill_);
        if (Datagram d; ReceiveDatagram(state, d)) DispatchPacket(state, d);
        return fake::TakeSent();
    }

    // Sends the second setups of the joins answered so far, as the loop does
    // once their time has come, leaving the clock alone; returns them.
    std::vector<fake::Sent> Repeats() {
        SendDueSetupRepeats(state.setup_repeats, state.settings, state.slots, state.receive_buffer,
                            UINT64_MAX);
        return fake::TakeSent();
    }

    // A join's whole answer: what the datagram drew at once and then the
    // second setup. Earlier joins' second setups go first, uncounted.
    std::vector<fake::Sent> DeliverJoin(const Bytes& packet, PeerAddress from) {
        Repeats();
        std::vector<fake::Sent> sent = DeliverFrom(packet, from);
        for (fake::Sent& s : Repeats()) sent.push_back(std::move(s));
        return sent;
    }
    std::vector<fake::Sent> DeliverJoin(const Bytes& packet, int from) {
        return DeliverJoin(packet, fake::Address(from));
    }

    // Ends a loop pass (phase checks, send phase, status line); returns what
    // it sent.
    std::vector<fake::Sent> Pass() {
        FinishPass(state);
        return fake::TakeSent();
    }

    void Passes(int n) {
        for (int i = 0; i < n; ++i) FinishPass(state);
    }

    // Ends n passes, each after a datagram from the player at sender `from`
    // in `slot` (an empty PKT_CLIENT_TICS, which changes nothing before the
    // game): passes that heard a player, as the confirmation window counts.
    void HeardPasses(int n, int from, uint8_t slot) {
        for (int i = 0; i < n; ++i) {
            Deliver(ClientTicsPacket(0, slot, {}), from);
            FinishPass(state);
        }
    }

    // Joins sender `from`, asking for `slot`; returns the slot it was given,
    // or -1 when the join was not answered.
    int Join(int from, int16_t slot = -1) {
        // Sends left over from before (a pass's quits) are not the answer.
        for (const fake::Sent& s : DeliverJoin(JoinPacket(slot), from))
            if (s.bytes.size() >= kSetupMinLength && s.bytes[OFS_TYPE] == PKT_SETUP)
                return s.bytes[SETUP_RECORD + SR_YOUR_PLAYER];
        return -1;
    }

    // Puts sender `from` in `slot` at or beyond the player count, a slot no
    // join is given any more, as a bystander that joined but takes no part:
    // the handlers must stay safe with such a slot all the same.
    int JoinBystander(int from, int16_t slot) {
        int count = state.settings.player_count;
        state.settings.player_count = kMaxSlots;
        int given = Join(from, slot);
        state.settings.player_count = count;
        return given;
    }

    // Runs the handshake to the end for senders 0 .. n-1, who join slots
    // 0 .. n-1 first. Returns what the starting pass sent.
    std::vector<fake::Sent> StartGame(int n) {
        for (int i = 0; i < n; ++i) Join(i);
        return ReadyAndConfirm(n);
    }

    // Senders 0 .. n-1, joined to slots 0 .. n-1, say ready, then confirm,
    // a pass after each. Returns what the second pass sent.
    std::vector<fake::Sent> ReadyAndConfirm(int n) {
        for (int i = 0; i < n; ++i) Deliver(GoPacket(static_cast<uint8_t>(i)), i);
        Pass();
        for (int i = 0; i < n; ++i) Deliver(GoPacket(static_cast<uint8_t>(i)), i);
        return Pass();
    }

    ServerState state;

private:
    uint8_t fill_;
};

// One datagram of a table of cases: what it is, its bytes, its simulated
// sender.
struct PacketCase {
    const char* what;
    Bytes packet;
    int sender;
};

// Collects what the server prints on stdout at a chosen verbosity, and puts
// the verbosity back afterwards.
class StdoutCapture {
public:
    explicit StdoutCapture(int verbosity) : saved_(Con_Verbosity()) {
        Con_SetVerbosity(verbosity);
        testing::internal::CaptureStdout();
    }
    ~StdoutCapture() {
        if (!taken_) Take();
    }
    std::string Take() {
        fflush(stdout);
        taken_ = true;
        Con_SetVerbosity(saved_);
        return testing::internal::GetCapturedStdout();
    }

private:
    int saved_;
    bool taken_ = false;
};

// How many times `needle` occurs in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Only the sends of one packet type.
inline std::vector<fake::Sent> OfType(const std::vector<fake::Sent>& sent, uint8_t type) {
    std::vector<fake::Sent> out;
    for (const fake::Sent& s : sent)
        if (TypeOf(s.bytes) == type) out.push_back(s);
    return out;
}
