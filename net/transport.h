// The UDP endpoint: one socket, peers numbered by channel.
// These I_ functions are the only code that touches the game socket, so
// tests and fuzzers can link a fake transport in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/address.h"
#include "net/channels.h"
#include "net/datagram.h"

// Registers I_StopNetwork at exit and ignores SIGPIPE (unless a handler is
// set) while the network runs. Returns false when the registration fails.
[[nodiscard]] bool I_StartNetwork();

// Opens the server socket on `port` of the local address `local` (0.0.0.0,
// every IPv4 address, unless told otherwise; :: takes IPv4 and IPv6
// clients); port 0 scans upwards from 1024 (wrapping through every port
// once). Returns whether a socket is open; when not, errno says why.
bool I_InitSockets(uint16_t port, const PeerAddress& local = IPv4Peer(0, 0));

// Binds `address` to the next unused channel; once every channel has been
// used, unbinds and reuses the lowest channel whose bit is clear in
// `busy_channels`. Returns the channel, or -1 when none could be bound.
int I_BindPeer(const PeerAddress& address, uint32_t busy_channels);

// Writes the checksum into bytes[0] and sends bytes on `channel`; a channel
// with no address bound reaches nobody. Failures are ignored.
void I_SendToChannel(std::span<uint8_t> bytes, int channel);

// The same to an address bound to no channel (an answer to a sender that
// holds none).
void I_SendToAddress(std::span<uint8_t> bytes, const PeerAddress& address);

// From I_HoldSends on, sends are held (copied, in order) and go out together
// in one system call at I_FlushSends, before any wait or pause
// (I_AwaitPacket, I_SleepMicroseconds) and at exit. Each I_FlushSends ends
// one I_HoldSends; sends are held until every one has been ended.
void I_HoldSends();
void I_FlushSends();

// Takes the next waiting datagram into `buffer` (cut to its size) and says in
// `from` who sent it: its address and the channel bound to that address.
// Returns its length, or 0 when none is waiting, it was empty or its
// checksum is bad.
size_t I_ReceivePacket(std::span<uint8_t> buffer, Sender& from);

// Datagrams I_ReceivePacket has dropped for a bad checksum since start-up.
uint64_t I_BadChecksumCount();

// A flood of 100,000 datagrams a second overflows a system's default
// receive buffer; the socket asks for this much, as far as the system lets
// it.
inline constexpr size_t kWantedReceiveBuffer = size_t{8} << 20;

// The receive buffer the socket got; 0 when the system does not say.
size_t I_ReceiveBufferBytes();

// The port the socket is open on (differs from the setting after -p 0).
uint16_t I_LocalPort();

// Where a datagram sent from this host reaches the socket: the address and
// port it is bound to, with the loopback address of its family in place of
// 0.0.0.0 or ::.
PeerAddress I_ReachableAddress();

// Blocks until a datagram is waiting or `milliseconds` have passed;
// kAwaitNoDeadline waits for a datagram however long it takes, with no timer.
inline constexpr uint32_t kAwaitNoDeadline = UINT32_MAX;
void I_AwaitPacket(uint32_t milliseconds);

// Sleeps us / 1000 whole milliseconds.
void I_SleepMicroseconds(uint32_t us);

// Sends what is held and restores SIGPIPE; registered at exit. The socket
// stays open until the process ends.
void I_StopNetwork();
