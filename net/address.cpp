#include "net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

PeerAddress IPv4Peer(uint32_t ipv4, uint16_t port) {
    PeerAddress a;
    for (size_t i = 0; i < kMappedPrefix.size(); ++i) a.ip[i] = kMappedPrefix[i];
    a.ip[12] = static_cast<uint8_t>(ipv4 >> 24);
    a.ip[13] = static_cast<uint8_t>(ipv4 >> 16);
    a.ip[14] = static_cast<uint8_t>(ipv4 >> 8);
    a.ip[15] = static_cast<uint8_t>(ipv4);
    a.port = port;
    return a;
}

bool IsIPv4(const PeerAddress& address) {
    for (size_t i = 0; i < kMappedPrefix.size(); ++i)
        if (address.ip[i] != kMappedPrefix[i]) return false;
    return true;
}

uint32_t IPv4Of(const PeerAddress& address) {
    return uint32_t{address.ip[12]} << 24 | uint32_t{address.ip[13]} << 16 |
           uint32_t{address.ip[14]} << 8 | uint32_t{address.ip[15]};
}

const char* FormatIPAddress(const PeerAddress& address, std::span<char, kIPAddressTextLength> out) {
    static_assert(kIPAddressTextLength >= INET6_ADDRSTRLEN);
    bool v4 = IsIPv4(address);
    if (inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? &address.ip[12] : address.ip.data(), out.data(),
                  static_cast<socklen_t>(out.size())) == nullptr)
        snprintf(out.data(), out.size(), "?");
    return out.data();
}

const char* FormatPeerAddress(const PeerAddress& address,
                              std::span<char, kPeerAddressTextLength> out) {
    std::array<char, kIPAddressTextLength> host;
    FormatIPAddress(address, host);
    snprintf(out.data(), out.size(), IsIPv4(address) ? "%s:%u" : "[%s]:%u", host.data(),
             unsigned{address.port});
    return out.data();
}

std::array<uint8_t, 16> HostKey(const PeerAddress& address) {
    std::array<uint8_t, 16> key = address.ip;
    if (!IsIPv4(address)) std::fill(key.begin() + 8, key.end(), uint8_t{0});
    return key;
}

bool IsLoopbackAddress(const PeerAddress& address) {
    if (IsIPv4(address)) return (IPv4Of(address) >> 24) == 127;
    static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    return address.ip == kLoopback6;
}

bool IsUnspecified(const PeerAddress& address) {
    if (IsIPv4(address)) return IPv4Of(address) == 0;
    for (uint8_t byte : address.ip)
        if (byte != 0) return false;
    return true;
}

bool ParseIPAddress(const char* text, PeerAddress& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        address = IPv4Peer(ntohl(v4.s_addr), 0);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) != 1) return false;
    address = PeerAddress{};
    std::memcpy(address.ip.data(), &v6, address.ip.size());
    return true;
}

socklen_t ToSocketAddress(const PeerAddress& address, int family, SocketAddress& out) {
    out = SocketAddress{};
    if (family == AF_INET) {
        if (!IsIPv4(address)) return 0;
        out.v4.sin_family = AF_INET;
        out.v4.sin_port = htons(address.port);
        out.v4.sin_addr.s_addr = htonl(IPv4Of(address));
        return sizeof out.v4;
    }
    if (family != AF_INET6) return 0;
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(address.port);
    std::memcpy(&out.v6.sin6_addr, address.ip.data(), address.ip.size());
    return sizeof out.v6;
}

PeerAddress FromSocketAddress(const SocketAddress& address, socklen_t length) {
    if (address.any.sa_family == AF_INET && length >= sizeof address.v4)
        return IPv4Peer(ntohl(address.v4.sin_addr.s_addr), ntohs(address.v4.sin_port));
    if (address.any.sa_family != AF_INET6 || length < sizeof address.v6) return IPv4Peer(0, 0);
    PeerAddress peer;
    std::memcpy(peer.ip.data(), &address.v6.sin6_addr, peer.ip.size());
    peer.port = ntohs(address.v6.sin6_port);
    return peer;
}
