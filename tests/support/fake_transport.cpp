#include "tests/support/fake_transport.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "net/protocol.h"

namespace {

struct Queued {
    std::vector<uint8_t> bytes;
    PeerAddress from;
    bool on_loopback;
};

// Everything the fake endpoint and clock hold. The I_ functions take no
// state, so they share this one record; fake::Reset() makes it new.
struct FakeNetwork {
    std::deque<Queued> inbox;
    std::vector<fake::Sent> outbox;
    ChannelTable channels;  // the shipped table, as the real endpoint keeps it
    uint64_t slept = 0;
    uint64_t clock_now = fake::kClockStart;
    uint32_t last_await = 0;
    uint64_t bad_checksums = 0;
};

FakeNetwork net;

}  // namespace

namespace fake {

void Reset() { net = FakeNetwork{}; }

void Inject(const std::vector<uint8_t>& bytes, PeerAddress from) {
    net.inbox.push_back({bytes, from, IsLoopbackAddress(from)});
}

void InjectFromOutside(const std::vector<uint8_t>& bytes, PeerAddress from) {
    net.inbox.push_back({bytes, from, false});
}

std::vector<Sent> TakeSent() {
    std::vector<Sent> out;
    out.swap(net.outbox);
    return out;
}

PeerAddress BoundAddress(int channel) {
    const PeerAddress* bound = ChannelAddress(net.channels, channel);
    return bound != nullptr ? *bound : PeerAddress{};
}

uint64_t SleptMicroseconds() { return net.slept; }

uint64_t Now() { return net.clock_now; }

void AdvanceClock(uint64_t milliseconds) { net.clock_now += milliseconds; }

uint32_t LastAwaitMilliseconds() { return net.last_await; }

}  // namespace fake

bool I_StartNetwork() { return true; }

bool I_InitSockets(uint16_t, const PeerAddress&) { return true; }

int I_BindPeer(const PeerAddress& address, uint32_t busy_channels) {
    return BindChannel(net.channels, address, busy_channels);
}

// A send on a channel with nothing bound is recorded too, with port 0 as
// its address: the real endpoint sends nothing then.
void I_SendToChannel(std::span<uint8_t> bytes, int channel) {
    if (bytes.empty() || bytes.size() > kMaxPacketLength) return;
    bytes[0] = PacketChecksum(bytes);
    net.outbox.push_back(
        {std::vector<uint8_t>(bytes.begin(), bytes.end()), channel, fake::BoundAddress(channel)});
}

// Recorded with channel -1.
void I_SendToAddress(std::span<uint8_t> bytes, const PeerAddress& address) {
    if (bytes.empty() || bytes.size() > kMaxPacketLength) return;
    bytes[0] = PacketChecksum(bytes);
    net.outbox.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), -1, address});
}

size_t I_ReceivePacket(std::span<uint8_t> buffer, Sender& from) {
    if (net.inbox.empty()) return 0;
    Queued q = std::move(net.inbox.front());
    net.inbox.pop_front();
    from.address = q.from;
    from.channel = ChannelOf(net.channels, q.from);
    from.local = q.on_loopback && IsLoopbackAddress(q.from);
    // As the real endpoint: longer than any packet is dropped whole.
    if (q.bytes.size() > kMaxPacketLength) return 0;
    size_t n = std::min(buffer.size(), q.bytes.size());
    if (n == 0) return 0;
    std::memcpy(buffer.data(), q.bytes.data(), n);
    if (TakeChecksum(buffer.first(n))) return n;
    ++net.bad_checksums;
    return 0;
}

uint64_t I_BadChecksumCount() { return net.bad_checksums; }

uint16_t I_LocalPort() { return 0; }

size_t I_ReceiveBufferBytes() { return kWantedReceiveBuffer; }

PeerAddress I_ReachableAddress() { return IPv4Peer(0x7f000001u, 0); }

// Sends reach the outbox at once, held or not.
void I_HoldSends() {}
void I_FlushSends() {}

// With nothing queued the wait runs its full length; one with no deadline
// stands for a wait a datagram ends, and leaves the clock where it is.
void I_AwaitPacket(uint32_t milliseconds) {
    net.last_await = milliseconds;
    if (net.inbox.empty() && milliseconds != kAwaitNoDeadline) net.clock_now += milliseconds;
}

void I_SleepMicroseconds(uint32_t us) { net.slept += us / 1000 * 1000; }

void I_StopNetwork() {}

uint64_t I_Milliseconds() { return net.clock_now; }
