// A peer's address: IPv6 bytes (an IPv4 address as ::ffff:a.b.c.d, so one
// form serves both families) and a port, both in host order as numbers.
// Only compared, printed and handed back to the transport.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <netinet/in.h>
#include <sys/socket.h>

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

// The part of an address that names its host: an IPv4 (v4-mapped) address
// whole, an IPv6 one cut to its /64, since one host is usually given a whole
// /64. The port never counts.
std::array<uint8_t, 16> HostKey(const PeerAddress& address);

// Whether the address is a loopback one: 127.0.0.0/8 (v4-mapped too) or ::1.
bool IsLoopbackAddress(const PeerAddress& address);

// Whether the address is 0.0.0.0 or ::, which a socket binds to take
// datagrams sent to any of the host's addresses.
bool IsUnspecified(const PeerAddress& address);

// Reads an IPv4 or IPv6 address literal ("192.0.2.7", "2001:db8::7"; an
// IPv6 literal of a v4-mapped address gives that IPv4 address) into the
// address's ip, port 0. Returns whether the text is one.
bool ParseIPAddress(const char* text, PeerAddress& address);

// A socket address of either family, as the socket calls take it.
union SocketAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The address as a socket address of `family`: AF_INET takes only IPv4
// addresses, AF_INET6 takes both (IPv4 as v4-mapped). Returns its length,
// 0 when the address has no form in that family.
socklen_t ToSocketAddress(const PeerAddress& address, int family, SocketAddress& out);

// The peer address of a socket address `length` bytes long; 0.0.0.0:0 for
// one of another family or too short.
PeerAddress FromSocketAddress(const SocketAddress& address, socklen_t length);

// Longest text FormatPeerAddress writes, with its terminating zero:
// "[" + 45 characters of IPv6 text + "]:" + 5 digits.
inline constexpr size_t kPeerAddressTextLength = 56;

// Longest text FormatIPAddress writes, with its terminating zero.
inline constexpr size_t kIPAddressTextLength = 46;

// Writes the address alone ("192.0.2.7", "2001:db8::7"; v4-mapped as IPv4),
// always zero-terminated. Returns `out`'s data.
const char* FormatIPAddress(const PeerAddress& address, std::span<char, kIPAddressTextLength> out);

// Writes the address in its usual text form, "192.0.2.7:40000" for IPv4 and
// v4-mapped addresses, "[2001:db8::7]:40000" for IPv6, always zero-terminated.
// Returns `out`'s data for use in a format argument.
const char* FormatPeerAddress(const PeerAddress& address,
                              std::span<char, kPeerAddressTextLength> out);
