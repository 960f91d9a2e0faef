// The UDP endpoint: one socket, one packet object, peers numbered by channel.
// These I_ functions are the only code that touches the socket library, so
// tests and fuzzers can link a fake transport in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/address.h"

// Channels a socket offers; a channel stands for one bound remote address.
inline constexpr int kMaxChannels = 32;

// Starts the library, registers I_StopNetwork at exit, allocates the packet
// object. Fatal when any of it fails.
void I_StartNetwork();

// Opens the server socket on `port`; 0 scans upwards from 1024 (wrapping
// through every port once). Returns whether a socket is open.
bool I_InitSockets(uint16_t port);

// Binds `address` to the next unused channel; once every channel has been
// used, unbinds and reuses the lowest channel whose bit is clear in
// `busy_channels`. Returns the channel, or -1 when none could be bound.
int I_BindPeer(const PeerAddress& address, uint32_t busy_channels);

// Writes the checksum into bytes[0] and sends bytes on `channel`. Channel -1
// sends to the most recent sender. Failures are ignored.
void I_SendToChannel(std::span<uint8_t> bytes, int channel);

// Takes the next waiting datagram into `buffer` (cut to its size). Returns
// its length, or 0 when none is waiting, it was empty or its checksum is bad.
size_t I_ReceivePacket(std::span<uint8_t> buffer);

// Datagrams I_ReceivePacket has dropped for a bad checksum since start-up.
uint64_t I_BadChecksumCount();

// Channel and address of the most recent datagram; channel -1 when that
// address is bound to no channel.
int I_LastSenderChannel();
PeerAddress I_LastSenderAddress();

// The port the socket is open on (differs from the setting after -p 0).
uint16_t I_LocalPort();

// Blocks until a datagram is waiting or `milliseconds` have passed.
void I_AwaitPacket(uint32_t milliseconds);

// Sleeps us / 1000 whole milliseconds.
void I_SleepMicroseconds(uint32_t us);

// Frees the packet object and stops the library; registered at exit.
void I_StopNetwork();
