// An in-memory stand-in for the UDP endpoint and the clock, linked in place
// of the real ones by in-process tests and fuzzers. Datagrams are queued with the address
// they come from; sends are recorded with their channel and the address they
// would reach. Channels are the shipped channel table (net/channels.h), as
// the real endpoint keeps them.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "net/clock.h"
#include "net/transport.h"

namespace fake {

struct Sent {
    std::vector<uint8_t> bytes;  // checksum written
    int channel;
    PeerAddress to;  // the bound address; for channel -1 the address sent to
};

// Forgets every binding, queued datagram and recorded send.
void Reset();

// Queues a datagram as it would arrive from `from` (bytes taken as they are:
// seal them first for a valid checksum), on the loopback interface when
// `from` is a loopback address.
void Inject(const std::vector<uint8_t>& bytes, PeerAddress from);

// The same arriving on another interface, as a forged loopback source from
// outside does.
void InjectFromOutside(const std::vector<uint8_t>& bytes, PeerAddress from);

// Sends recorded since the last Reset or TakeSent.
std::vector<Sent> TakeSent();

// The address bound to a channel; port 0 when none.
PeerAddress BoundAddress(int channel);

// Total sleep asked for through I_SleepMicroseconds, in microseconds.
uint64_t SleptMicroseconds();

// The clock I_Milliseconds reads: it moves only when told to. Reset sets it
// to kClockStart, far from 0, so a time left unset never looks recent.
inline constexpr uint64_t kClockStart = 1'000'000'000;
uint64_t Now();
void AdvanceClock(uint64_t milliseconds);

// The wait asked for in the latest I_AwaitPacket; 0 before any. A wait with
// no datagram queued runs out: it moves the clock on by its length (one with
// no deadline, kAwaitNoDeadline, leaves the clock alone).
uint32_t LastAwaitMilliseconds();

// A distinct address for simulated sender number i.
inline PeerAddress Address(int i) {
    return IPv4Peer(0x7f000001u, static_cast<uint16_t>(20000 + i));
}

}  // namespace fake
