// One received datagram as the loop hands it to the dispatch and to each
// handler: its bytes, who sent it and when it was taken. Nothing below the
// loop keeps a "last sender": whatever needs the sender reads it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/address.h"

// Where a received datagram came from, as the transport found it.
struct Sender {
    PeerAddress address = IPv4Peer(0, 0);
    int channel = -1;  // the channel `address` is bound to; -1 when none is
    // This host's own: it came in on the loopback interface from a loopback
    // address. A loopback source address alone says nothing: an IPv6
    // datagram from outside can carry the v4-mapped ::ffff:127.0.0.1.
    bool local = false;
};

struct Datagram {
    // The receive buffer: the datagram's `length` bytes first (checksum
    // byte cleared). Handlers build their replies in it, so it is writable
    // and as long as the largest packet.
    std::span<uint8_t> buffer;
    size_t length = 0;
    Sender sender;
    // When the loop took it from the transport; 0 for a datagram whose
    // handling keeps no time (ReceiveDatagram reads the clock only when it does).
    uint64_t now_ms = 0;

    std::span<uint8_t> bytes() const { return buffer.first(length); }
};
