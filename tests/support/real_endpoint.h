// The real UDP endpoint (net/transport.h) opened in the test's own process,
// for the tests of the endpoint itself.
#pragma once

#include <cstdint>
#include <span>

#include "net/transport.h"
#include "tests/support/server_process.h"

// Starts the network and opens the endpoint on `local`'s address and a free
// port, trying a few ports; the port, or 0 when none could be opened.
inline int OpenEndpointOnFreePort(const PeerAddress& local) {
    if (!I_StartNetwork()) return 0;
    for (int i = 0; i < 5; ++i) {
        int port = FreeUdpPort();
        if (I_InitSockets(static_cast<uint16_t>(port), local)) return port;
    }
    return 0;
}

// I_ReceivePacket for a caller that does not look at the sender.
inline size_t ReceiveAny(std::span<uint8_t> buffer) {
    Sender from;
    return I_ReceivePacket(buffer, from);
}

// Waits for a datagram to reach the endpoint (5 s at most), then receives it.
inline size_t ReceiveWithin(std::span<uint8_t> buffer, Sender& from) {
    I_AwaitPacket(5000);
    return I_ReceivePacket(buffer, from);
}

inline size_t ReceiveWithin(std::span<uint8_t> buffer) {
    Sender from;
    return ReceiveWithin(buffer, from);
}
