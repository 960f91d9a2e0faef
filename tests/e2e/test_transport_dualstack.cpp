// The real endpoint on one dual-stack socket (::): IPv4 and IPv6 peers on
// their channels, their addresses, and sends held for one system call that
// still reach every peer in the order they were made.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "client/packets.h"
#include "client/test_client.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "tests/support/real_endpoint.h"
#include "tests/support/server_process.h"

namespace {

int endpoint_port = 0;

PeerAddress Loopback6(uint16_t port) {
    PeerAddress a{};
    a.ip[15] = 1;
    a.port = port;
    return a;
}

class DualStack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        endpoint_port = OpenEndpointOnFreePort(PeerAddress{});  // ::, both families
        ASSERT_NE(endpoint_port, 0);
    }

    // A tic-numbered packet, to tell sends apart by their order.
    static std::vector<uint8_t> Numbered(int32_t n, size_t length = kHeaderLength) {
        Bytes p = MakePacket(PKT_GO, n, {});
        p.resize(length, 0);
        return std::vector<uint8_t>(p.begin(), p.end());
    }

    // The tics of what the client is sent within a few seconds, up to `count`.
    static std::vector<int32_t> Received(TestClient& client, size_t count) {
        std::vector<int32_t> tics;
        while (tics.size() < count) {
            std::optional<Bytes> p = client.Receive(5s);
            if (!p) break;
            tics.push_back(GetI32(*p, OFS_TIC));
        }
        return tics;
    }
};

TEST_F(DualStack, IPv4AndIPv6PeersOnTheirChannels) {
    EXPECT_EQ(I_LocalPort(), endpoint_port);
    EXPECT_EQ(I_ReachableAddress(), Loopback6(static_cast<uint16_t>(endpoint_port)));

    TestClient v4(endpoint_port);
    TestClient v6(endpoint_port, Loopback6(0));
    std::vector<uint8_t> buffer(kMaxPacketLength);
    std::array<char, kPeerAddressTextLength> text;
    Sender from;

    v4.Send(MakePacket(PKT_JOIN, 0, {0, 0}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 10u);
    PeerAddress from4 = from.address;
    EXPECT_EQ(from4, IPv4Peer(kLoopbackHost, static_cast<uint16_t>(v4.local_port())));
    // Both came in on the loopback interface: this host's own.
    EXPECT_TRUE(from.local);
    EXPECT_EQ(std::string(FormatPeerAddress(from4, text)),
              "127.0.0.1:" + std::to_string(v4.local_port()));
    int channel4 = I_BindPeer(from4, 0);

    v6.Send(MakePacket(PKT_JOIN, 0, {0, 0}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 10u);
    PeerAddress from6 = from.address;
    EXPECT_EQ(from6, Loopback6(static_cast<uint16_t>(v6.local_port())));
    EXPECT_TRUE(from.local);
    EXPECT_EQ(std::string(FormatPeerAddress(from6, text)),
              "[::1]:" + std::to_string(v6.local_port()));
    int channel6 = I_BindPeer(from6, 0);
    ASSERT_NE(channel4, channel6);

    v4.Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    EXPECT_EQ(from.channel, channel4);
    v6.Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    EXPECT_EQ(from.channel, channel6);

    // Channel sends reach each family, and so does a send to an address.
    std::vector<uint8_t> p = Numbered(4);
    I_SendToChannel(p, channel4);
    EXPECT_EQ(Received(v4, 1), std::vector<int32_t>{4});
    p = Numbered(6);
    I_SendToChannel(p, channel6);
    p = Numbered(7);
    I_SendToAddress(p, from6);
    EXPECT_EQ(Received(v6, 2), (std::vector<int32_t>{6, 7}));
}

TEST_F(DualStack, HeldSendsGoOutInOrderAtTheFlush) {
    TestClient v4(endpoint_port);
    TestClient v6(endpoint_port, Loopback6(0));
    std::vector<uint8_t> buffer(kMaxPacketLength);
    Sender from;
    v4.Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    int channel4 = I_BindPeer(from.address, 0);
    v6.Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    int channel6 = I_BindPeer(from.address, 0);

    // More sends, and more bytes, than one flush can hold: every one still
    // arrives, in order, each with its own bytes and checksum.
    std::vector<int32_t> want4, want6;
    I_HoldSends();
    for (int32_t n = 0; n < 80; ++n) {
        bool big = n % 10 == 3;
        std::vector<uint8_t> p = Numbered(n, big ? kMaxPacketLength : kHeaderLength + 4);
        I_SendToChannel(p, n % 3 == 0 ? channel6 : channel4);
        (n % 3 == 0 ? want6 : want4).push_back(n);
        p[4] = 0x7f;  // the sender reuses its buffer at once
    }
    I_FlushSends();
    EXPECT_EQ(Received(v4, want4.size()), want4);
    EXPECT_EQ(Received(v6, want6.size()), want6);

    // Held sends wait for the flush; a nested hold keeps them held until
    // the outer one ends, and a pause sends what is held before it.
    I_HoldSends();
    I_HoldSends();
    std::vector<uint8_t> p = Numbered(100);
    I_SendToChannel(p, channel4);
    EXPECT_FALSE(v4.Poll());
    I_FlushSends();
    EXPECT_EQ(Received(v4, 1), std::vector<int32_t>{100});
    p = Numbered(101);
    I_SendToChannel(p, channel4);
    EXPECT_FALSE(v4.Poll());
    I_SleepMicroseconds(999);
    EXPECT_EQ(Received(v4, 1), std::vector<int32_t>{101});
    p = Numbered(102);
    I_SendToChannel(p, channel4);
    I_AwaitPacket(0);
    EXPECT_EQ(Received(v4, 1), std::vector<int32_t>{102});
    I_FlushSends();
    p = Numbered(103);
    I_SendToChannel(p, channel4);
    EXPECT_EQ(Received(v4, 1), std::vector<int32_t>{103});  // no longer held

    // Every datagram was sealed as it was when sent.
    I_HoldSends();
    p = Numbered(104, 20);
    p[12] = 5;
    I_SendToChannel(p, channel6);
    I_FlushSends();
    std::optional<Bytes> got = v6.Receive(5s);
    ASSERT_TRUE(got);
    Bytes sealed(p.begin(), p.end());
    sealed[0] = 0;
    EXPECT_EQ(*got, Seal(sealed));
}

// A wait lasts its own time whatever waits came before it: never less, and
// never as long as an earlier, longer one.
TEST_F(DualStack, EachWaitLastsItsOwnTime) {
    TestClient client(endpoint_port);
    client.Send(MakePacket(PKT_GO, 0, {1}));
    I_AwaitPacket(20000);  // ends at once, on the datagram
    std::vector<uint8_t> buffer(16);
    ASSERT_EQ(ReceiveAny(buffer), 9u);
    ASSERT_EQ(ReceiveAny(buffer), 0u);
    for (uint32_t ms : {60u, 300u, 200u, 380u, 90u}) {
        SCOPED_TRACE(ms);
        auto start = std::chrono::steady_clock::now();
        I_AwaitPacket(ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(ms));
        EXPECT_LT(took, std::chrono::milliseconds(ms) + 10s);
        EXPECT_EQ(ReceiveAny(buffer), 0u);
    }
}

}  // namespace
