#include "net/address.h"

#include <arpa/inet.h>

#include <cstdio>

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

const char* FormatPeerAddress(const PeerAddress& address, std::span<char, kPeerAddressTextLength> out) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (IsIPv4(address)) {
        inet_ntop(AF_INET, &address.ip[12], host, sizeof host);
        snprintf(out.data(), out.size(), "%s:%u", host, unsigned{address.port});
    } else {
        inet_ntop(AF_INET6, address.ip.data(), host, sizeof host);
        snprintf(out.data(), out.size(), "[%s]:%u", host, unsigned{address.port});
    }
    return out.data();
}
