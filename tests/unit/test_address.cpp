// Peer addresses: literals as -b reads them, their text forms, and the
// socket addresses they become on IPv4 and dual-stack sockets.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "net/address.h"

namespace {

std::string Text(const PeerAddress& address) {
    std::array<char, kPeerAddressTextLength> out;
    return FormatPeerAddress(address, out);
}

PeerAddress Parsed(const char* text, uint16_t port = 0) {
    PeerAddress address;
    EXPECT_TRUE(ParseIPAddress(text, address)) << text;
    address.port = port;
    return address;
}

TEST(PeerAddress, LiteralsAndTheirTextForms) {
    struct Case {
        const char* literal;
        bool ipv4;
        bool unspecified;
        std::string text;  // with port 40000
    } cases[] = {
        {"192.0.2.7", true, false, "192.0.2.7:40000"},
        {"0.0.0.0", true, true, "0.0.0.0:40000"},
        {"::ffff:192.0.2.7", true, false, "192.0.2.7:40000"},  // v4-mapped prints as IPv4
        {"2001:db8::7", false, false, "[2001:db8::7]:40000"},
        {"2001:DB8:0:0:0:0:0:7", false, false, "[2001:db8::7]:40000"},
        {"::1", false, false, "[::1]:40000"},
        {"::", false, true, "[::]:40000"},
        {"::ffff:255.255.255.255", true, false, "255.255.255.255:40000"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false,
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:40000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        PeerAddress a = Parsed(c.literal, 40000);
        EXPECT_EQ(IsIPv4(a), c.ipv4);
        EXPECT_EQ(IsUnspecified(a), c.unspecified);
        EXPECT_EQ(Text(a), c.text);
    }
    EXPECT_EQ(Parsed("::ffff:192.0.2.7"), IPv4Peer(0xc0000207u, 0));
    EXPECT_EQ(Text(IPv4Peer(0x7f000001u, 65535)), "127.0.0.1:65535");
    std::array<char, kIPAddressTextLength> bare;
    EXPECT_STREQ(FormatIPAddress(Parsed("2001:db8::7"), bare), "2001:db8::7");
    EXPECT_STREQ(FormatIPAddress(Parsed("::ffff:10.1.2.3"), bare), "10.1.2.3");
}

TEST(PeerAddress, NotLiterals) {
    for (const char* text : {"", "localhost", "1.2.3", "192.0.2.256", "127.1", "0x7f.0.0.1",
                             "[::1]", "::1%lo", "2001:db8::7:", "1.2.3.4:5030", " 1.2.3.4"}) {
        PeerAddress address = IPv4Peer(0x01020304u, 9);
        EXPECT_FALSE(ParseIPAddress(text, address)) << "'" << text << "'";
    }
}

TEST(PeerAddress, SocketAddressesOfBothFamilies) {
    PeerAddress v4 = IPv4Peer(0xc0000207u, 40000);
    PeerAddress v6 = Parsed("2001:db8::7", 40001);

    SocketAddress s{};
    ASSERT_EQ(ToSocketAddress(v4, AF_INET, s), sizeof(sockaddr_in));
    EXPECT_EQ(s.v4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(s.v4.sin_port), 40000);
    EXPECT_EQ(ntohl(s.v4.sin_addr.s_addr), 0xc0000207u);
    EXPECT_EQ(FromSocketAddress(s, sizeof(sockaddr_in)), v4);

    // On a dual-stack socket an IPv4 peer is its v4-mapped address.
    ASSERT_EQ(ToSocketAddress(v4, AF_INET6, s), sizeof(sockaddr_in6));
    EXPECT_EQ(s.v6.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&s.v6.sin6_addr));
    EXPECT_EQ(FromSocketAddress(s, sizeof(sockaddr_in6)), v4);

    ASSERT_EQ(ToSocketAddress(v6, AF_INET6, s), sizeof(sockaddr_in6));
    EXPECT_EQ(ntohs(s.v6.sin6_port), 40001);
    EXPECT_EQ(FromSocketAddress(s, sizeof(sockaddr_in6)), v6);

    // An IPv6 peer has no IPv4 form; a short or foreign address is nobody.
    EXPECT_EQ(ToSocketAddress(v6, AF_INET, s), 0u);
    ToSocketAddress(v6, AF_INET6, s);
    EXPECT_EQ(FromSocketAddress(s, sizeof(sockaddr_in)), IPv4Peer(0, 0));
    s.any.sa_family = AF_UNIX;
    EXPECT_EQ(FromSocketAddress(s, sizeof s), IPv4Peer(0, 0));
}

}  // namespace
