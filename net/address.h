// A peer's address: IPv6 bytes (an IPv4 address as ::ffff:a.b.c.d, so one
// form serves both families) and a port, both in host order as numbers.
// Only compared, printed and handed back to the transport.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct PeerAddress {
    std::array<uint8_t, 16> ip{};  // network order, as on the wire
    uint16_t port = 0;             // host order

    bool operator==(const PeerAddress&) const = default;
};

// An IPv4 peer from its address as a number (127.0.0.1 is 0x7f000001).
PeerAddress IPv4Peer(uint32_t ipv4, uint16_t port);

// Whether the address is IPv4 (v4-mapped); its number when it is.
bool IsIPv4(const PeerAddress& address);
uint32_t IPv4Of(const PeerAddress& address);

// Longest text FormatPeerAddress writes, with its terminating zero:
// "[" + 45 characters of IPv6 text + "]:" + 5 digits.
inline constexpr size_t kPeerAddressTextLength = 56;

// Writes the address in its usual text form, "192.0.2.7:40000" for IPv4 and
// v4-mapped addresses, "[2001:db8::7]:40000" for IPv6, always zero-terminated.
// Returns `out`'s data for use in a format argument.
const char* FormatPeerAddress(const PeerAddress& address, std::span<char, kPeerAddressTextLength> out);
