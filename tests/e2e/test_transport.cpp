// The real UDP endpoint on loopback: channel numbering and reuse, checksum
// verification, short and overlong datagrams, sends on a channel and to the
// last sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"
#include "client/packets.h"
#include "tests/support/real_endpoint.h"
#include "tests/support/server_process.h"
#include "client/test_client.h"

namespace {

int endpoint_port = 0;

class Transport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        endpoint_port = OpenEndpointOnFreePort(IPv4Peer(0, 0));
        ASSERT_NE(endpoint_port, 0);
    }

    static PeerAddress AddressOf(const TestClient& c) {
        return IPv4Peer(INADDR_LOOPBACK, static_cast<uint16_t>(c.local_port()));
    }
};

TEST_F(Transport, ChecksumDecidesDelivery) {
    TestClient client(endpoint_port);
    std::vector<uint8_t> buffer(kMaxPacketLength);
    struct Case {
        const char* what;
        Bytes datagram;
        size_t delivered;
    } cases[] = {
        {"valid packet", Seal({0, 7, 0, 0, 1, 0, 0, 0, 9}), 9},
        {"bad checksum", {0x13, 7, 0, 0, 1, 0, 0, 0, 9}, 0},
        {"one byte, checksum 0", {0}, 1},
        {"one byte, nonzero", {5}, 0},
        {"empty datagram", {}, 0},
    };
    for (const Case& c : cases) {
        client.Send(c.datagram);
        EXPECT_EQ(ReceiveWithin(buffer), c.delivered) << c.what;
    }
}

// A datagram the endpoint drops says why, naming its sender, at the drop
// verbosity only.
TEST_F(Transport, DropsAreTracedAtTheDropVerbosity) {
    TestClient client(endpoint_port);
    std::vector<uint8_t> buffer(kMaxPacketLength);
    std::string from = "dropped datagram from 127.0.0.1:" + std::to_string(client.local_port());
    struct Case {
        Bytes datagram;
        std::string line;
    } cases[] = {
        {{0x13, 7, 0, 0, 1, 0, 0, 0, 9}, from + ": bad checksum\n"},
        {{5}, from + ": bad checksum\n"},
        {{}, from + ": empty\n"},
        {Bytes(kMaxPacketLength + 1, 0), from + ": longer than 10000 bytes\n"},
    };
    int saved = Con_Verbosity();
    for (const Case& c : cases) {
        for (int verbosity : {kDropVerbosity - 1, kDropVerbosity}) {
            Con_SetVerbosity(verbosity);
            testing::internal::CaptureStdout();
            client.Send(c.datagram);
            size_t n = ReceiveWithin(buffer);
            fflush(stdout);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(out, verbosity >= kDropVerbosity ? c.line : "") << "verbosity " << verbosity;
        }
    }
    Con_SetVerbosity(saved);
}

TEST_F(Transport, ADatagramLongerThanThePacketLimitIsDroppedWhole) {
    TestClient client(endpoint_port);
    std::vector<uint8_t> buffer(kMaxPacketLength);
    // One byte too long, though its first 10000 bytes would pass the check
    // (its tail is 0): no packet is longer, so it is none.
    Bytes tail_zero(kMaxPacketLength + 1, 0);
    tail_zero[5] = 3;
    client.Send(Seal(tail_zero));
    EXPECT_EQ(ReceiveWithin(buffer), 0u);
    client.Send(Seal(Bytes(65000, 0)));
    EXPECT_EQ(ReceiveWithin(buffer), 0u);
    // The longest packet is taken whole.
    client.Send(Seal(Bytes(kMaxPacketLength, 0)));
    EXPECT_EQ(ReceiveWithin(buffer), kMaxPacketLength);
    // A smaller buffer cuts to its own size.
    client.Send(Seal(Bytes(100, 0)));
    std::vector<uint8_t> small(20);
    EXPECT_EQ(ReceiveWithin(small), 20u);
}

// A flood overflows the system's default receive buffer; the socket asks
// for kWantedReceiveBuffer and gets it, or at least the system's limit for
// an unprivileged socket (more only with CAP_NET_ADMIN).
TEST_F(Transport, TheReceiveBufferIsAsLargeAsTheSystemAllows) {
    size_t limit = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        unsigned long value = 0;
        if (std::fscanf(f, "%lu", &value) == 1) limit = value;
        std::fclose(f);
    }
    ASSERT_GT(limit, 0u) << "no net.core.rmem_max";
    EXPECT_GE(I_ReceiveBufferBytes(), std::min(kWantedReceiveBuffer, limit));
}

TEST_F(Transport, ChannelsAreNumberedAndReusedOnceAllAreTaken) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kMaxChannels + 1; ++i)
        clients.push_back(std::make_unique<TestClient>(endpoint_port));
    std::vector<uint8_t> buffer(kMaxPacketLength);
    Sender from;

    // A new address arrives on channel -1, then binds in order from 0.
    for (int i = 0; i < kMaxChannels; ++i) {
        clients[i]->Send(MakePacket(PKT_JOIN, 0, {0, 0}));
        ASSERT_EQ(ReceiveWithin(buffer, from), 10u);
        EXPECT_EQ(from.channel, -1);
        EXPECT_EQ(from.address, AddressOf(*clients[i]));
        EXPECT_EQ(I_BindPeer(from.address, 0), i);
    }
    // Every channel is used: the lowest one not busy is unbound and reused.
    uint32_t busy = ~0u & ~(1u << 5) & ~(1u << 9);
    EXPECT_EQ(I_BindPeer(AddressOf(*clients[kMaxChannels]), busy), 5);

    clients[kMaxChannels]->Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    EXPECT_EQ(from.channel, 5);
    clients[5]->Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    EXPECT_EQ(from.channel, -1);  // its old channel went to the newcomer
    clients[3]->Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    EXPECT_EQ(from.channel, 3);

    // With every channel busy nothing can be bound.
    EXPECT_EQ(I_BindPeer(AddressOf(*clients[5]), ~0u), -1);

    // A send on a channel reaches its address with the checksum written.
    std::vector<uint8_t> packet{0xEE, PKT_SHUTDOWN, 0, 0, 0, 0, 0, 0};
    I_SendToChannel(packet, 3);
    std::optional<Bytes> got = clients[3]->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Seal({0, PKT_SHUTDOWN, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(packet[0], PKT_SHUTDOWN);  // the caller's byte 0 holds the checksum

    // A sender bound to no channel is answered at its address.
    clients[5]->Send(MakePacket(PKT_GO, 0, {1}));
    ASSERT_EQ(ReceiveWithin(buffer, from), 9u);
    EXPECT_EQ(from.channel, -1);
    I_SendToAddress(packet, from.address);
    EXPECT_TRUE(clients[5]->Receive());
}

TEST_F(Transport, SleepWholeMilliseconds) {
    auto time = [](uint32_t us) {
        auto start = std::chrono::steady_clock::now();
        I_SleepMicroseconds(us);
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_GE(time(10000), std::chrono::milliseconds(10));
    EXPECT_LT(time(999), std::chrono::milliseconds(500));  // rounds down to 0 ms
}

TEST_F(Transport, AwaitReturnsOnceADatagramWaits) {
    TestClient client(endpoint_port);
    client.Send(Seal({0, 1}));
    auto start = std::chrono::steady_clock::now();
    I_AwaitPacket(60000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(ReceiveAny(buffer), 2u);
}

// The drain of one pass: every datagram queued before the wait, in order,
// more than the endpoint reads in one call; a corrupt one ends the drain and
// those behind it come in the next pass, whose wait returns at once.
TEST_F(Transport, ADrainTakesEveryQueuedDatagramInOrderAndStopsAtACorruptOne) {
    TestClient client(endpoint_port);
    std::vector<uint8_t> buffer(kMaxPacketLength);
    auto drain = [&] {
        std::vector<int32_t> tics;
        for (int i = 0; i < 100; ++i) {
            size_t n = ReceiveAny(buffer);
            if (n == 0) break;
            tics.push_back(GetI32(buffer, OFS_TIC));
        }
        return tics;
    };
    constexpr int kBurst = 21;
    for (int32_t t = 0; t < kBurst; ++t) client.Send(MakePacket(PKT_GO, t, {1}));
    I_AwaitPacket(5000);
    std::vector<int32_t> expected;
    for (int32_t t = 0; t < kBurst; ++t) expected.push_back(t);
    EXPECT_EQ(drain(), expected);

    Bytes corrupt = MakePacket(PKT_GO, 101, {1});
    corrupt[0] ^= 0x55;
    client.Send(MakePacket(PKT_GO, 100, {1}));
    client.Send(corrupt);
    client.Send(MakePacket(PKT_GO, 102, {1}));
    client.Send(MakePacket(PKT_GO, 103, {1}));
    I_AwaitPacket(5000);
    EXPECT_EQ(drain(), std::vector<int32_t>{100});
    auto start = std::chrono::steady_clock::now();
    I_AwaitPacket(60000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(drain(), (std::vector<int32_t>{102, 103}));

    // A datagram sent after a drain ended is the next pass's.
    client.Send(MakePacket(PKT_GO, 104, {1}));
    I_AwaitPacket(5000);
    EXPECT_EQ(drain(), std::vector<int32_t>{104});
}

// A wait with no deadline blocks until a datagram comes (the socket's
// timeout cleared), and a timed wait after it runs out again on time.
TEST_F(Transport, AWaitWithNoDeadlineEndsAtADatagramAndTimedWaitsStayTimed) {
    I_AwaitPacket(50);  // the socket's timeout set, as after any timed wait
    std::atomic<bool> woken{false};
    std::thread sender([&] {
        TestClient client(endpoint_port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Send(Seal({0, 3}));
        // Should the wait not end, a second datagram after 5 s ends it.
        for (int i = 0; i < 500 && !woken; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!woken) client.Send(Seal({0, 3}));
    });
    auto start = std::chrono::steady_clock::now();
    I_AwaitPacket(kAwaitNoDeadline);
    auto waited = std::chrono::steady_clock::now() - start;
    woken = true;
    sender.join();
    EXPECT_GE(waited, std::chrono::milliseconds(90));  // it blocked for the first
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(ReceiveAny(buffer), 2u);
    EXPECT_LT(waited, std::chrono::seconds(5));  // the first ended it

    start = std::chrono::steady_clock::now();
    I_AwaitPacket(50);
    waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(ReceiveAny(buffer), 0u);
}

TEST_F(Transport, AwaitEndsAfterItsTimeWithNothingToRead) {
    auto start = std::chrono::steady_clock::now();
    I_AwaitPacket(50);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(ReceiveAny(buffer), 0u);
}

}  // namespace
