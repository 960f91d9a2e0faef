// The channel table (net/channels.h): binding, lookup and reuse once every
// channel has been used. One scenario, run against both transports: built
// with LUMDRA_REAL_ENDPOINT it drives the real endpoint on loopback (from
// tests/e2e), without it the in-process fake every unit test and fuzzer
// uses. Both must give the same channels, since both keep the shipped table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/channels.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "client/packets.h"

#ifdef LUMDRA_REAL_ENDPOINT
#include "client/test_client.h"
#include "tests/support/real_endpoint.h"
#define CHANNEL_SUITE ChannelTableOnTheRealEndpoint
#else
#include "tests/support/fake_transport.h"
#define CHANNEL_SUITE ChannelTableOnTheFakeTransport
#endif

namespace {

// Senders 0 .. kMaxChannels, each from an address of its own.
constexpr int kSenders = kMaxChannels + 1;

#ifdef LUMDRA_REAL_ENDPOINT
class Senders {
public:
    Senders() : port_(OpenEndpointOnFreePort(IPv4Peer(0, 0))) {
        for (int i = 0; i < kSenders && port_ != 0; ++i)
            clients_.push_back(std::make_unique<TestClient>(port_));
    }
    bool Ready() const { return port_ != 0; }
    PeerAddress AddressOf(int i) const {
        return IPv4Peer(INADDR_LOOPBACK, static_cast<uint16_t>(clients_[i]->local_port()));
    }
    // Sender i sends a datagram; the transport takes it and says who sent it.
    Sender Arrive(int i) {
        clients_[i]->Send(MakePacket(PKT_GO, i, {1}));
        std::vector<uint8_t> buffer(kMaxPacketLength);
        Sender from;
        EXPECT_EQ(ReceiveWithin(buffer, from), kGoLength);
        return from;
    }
    // Whether a send on `channel` reached sender i.
    bool Reached(int i) { return clients_[i]->Receive().has_value(); }

private:
    int port_;
    std::vector<std::unique_ptr<TestClient>> clients_;
};
#else
class Senders {
public:
    Senders() { fake::Reset(); }
    bool Ready() const { return true; }
    PeerAddress AddressOf(int i) const { return fake::Address(i); }
    Sender Arrive(int i) {
        fake::Inject(MakePacket(PKT_GO, i, {1}), AddressOf(i));
        std::vector<uint8_t> buffer(kMaxPacketLength);
        Sender from;
        EXPECT_EQ(I_ReceivePacket(buffer, from), kGoLength);
        return from;
    }
    bool Reached(int i) {
        std::vector<fake::Sent> sent = fake::TakeSent();
        return sent.size() == 1 && sent[0].to == AddressOf(i);
    }
};
#endif

constexpr uint32_t AllBut(std::initializer_list<int> channels) {
    uint32_t busy = ~0u;
    for (int c : channels) busy &= ~(1u << c);
    return busy;
}

enum class Op { kArrive, kBind, kSend };

struct Step {
    const char* what;
    Op op;
    int sender;
    uint32_t busy;  // kBind: the channels slot holders keep
    int channel;    // kArrive, kBind: the channel wanted; kSend: the one sent on
};

// After every channel has been bound once, in order, to senders 0..31.
const Step kAfterEveryChannelBound[] = {
    {"a bound sender arrives on its channel", Op::kArrive, 0, 0, 0},
    {"so does the last one bound", Op::kArrive, 31, 0, 31},
    {"a newcomer takes the lowest channel not busy", Op::kBind, 32, AllBut({5, 9}), 5},
    {"and arrives on it", Op::kArrive, 32, 0, 5},
    {"the channel's former address is bound to none", Op::kArrive, 5, 0, -1},
    {"other channels keep their address", Op::kArrive, 9, 0, 9},
    {"a send on the reused channel reaches the newcomer", Op::kSend, 32, 0, 5},
    {"with every channel busy nothing is bound", Op::kBind, 5, ~0u, -1},
    {"and the sender stays on none", Op::kArrive, 5, 0, -1},
    {"a former address can be bound again", Op::kBind, 5, AllBut({9}), 9},
    {"it arrives on its new channel", Op::kArrive, 5, 0, 9},
    {"whose former address is bound to none", Op::kArrive, 9, 0, -1},
    {"a send on it reaches the new holder", Op::kSend, 5, 0, 9},
};

TEST(CHANNEL_SUITE, BindLookUpAndReuseAfterEveryChannelWasUsed) {
    Senders senders;
    ASSERT_TRUE(senders.Ready());
    // New addresses arrive on no channel and bind in order from 0.
    for (int i = 0; i < kMaxChannels; ++i) {
        SCOPED_TRACE(i);
        Sender from = senders.Arrive(i);
        EXPECT_EQ(from.channel, -1);
        EXPECT_EQ(from.address, senders.AddressOf(i));
        EXPECT_EQ(I_BindPeer(from.address, 0), i);
    }
    for (const Step& step : kAfterEveryChannelBound) {
        SCOPED_TRACE(step.what);
        switch (step.op) {
            case Op::kArrive: {
                Sender from = senders.Arrive(step.sender);
                EXPECT_EQ(from.address, senders.AddressOf(step.sender));
                EXPECT_EQ(from.channel, step.channel);
                break;
            }
            case Op::kBind:
                EXPECT_EQ(I_BindPeer(senders.AddressOf(step.sender), step.busy), step.channel);
                break;
            case Op::kSend: {
                std::vector<uint8_t> packet = MakePacket(PKT_SHUTDOWN, 0);
                I_SendToChannel(packet, step.channel);
                EXPECT_TRUE(senders.Reached(step.sender));
                break;
            }
        }
    }
    // A channel that holds no address reaches nobody.
    std::vector<uint8_t> packet = MakePacket(PKT_SHUTDOWN, 0);
    I_SendToChannel(packet, -1);
    I_SendToChannel(packet, kMaxChannels);
#ifndef LUMDRA_REAL_ENDPOINT
    for (const fake::Sent& sent : fake::TakeSent()) EXPECT_EQ(sent.to.port, 0);
#endif
}

#ifndef LUMDRA_REAL_ENDPOINT
// The pure table on its own: what each function answers for a table with
// a few channels bound, before every channel has been used.
TEST(ChannelTable, LookUpFindsOnlyBoundAddresses) {
    ChannelTable table;
    PeerAddress a = IPv4Peer(0x7f000001u, 1), b = IPv4Peer(0x7f000001u, 2);
    EXPECT_EQ(ChannelOf(table, a), -1);
    EXPECT_EQ(ChannelAddress(table, 0), nullptr);
    EXPECT_EQ(BindChannel(table, a, ~0u), 0) << "busy channels matter only once all are used";
    EXPECT_EQ(BindChannel(table, b, 0), 1);
    EXPECT_EQ(ChannelOf(table, a), 0);
    EXPECT_EQ(ChannelOf(table, b), 1);
    EXPECT_EQ(ChannelOf(table, IPv4Peer(0x7f000001u, 3)), -1);
    ASSERT_NE(ChannelAddress(table, 1), nullptr);
    EXPECT_EQ(*ChannelAddress(table, 1), b);
    for (int channel : {-1, 2, kMaxChannels}) EXPECT_EQ(ChannelAddress(table, channel), nullptr);
}
#endif

}  // namespace
