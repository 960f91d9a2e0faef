// The wad-request handler over the fake transport: where the reply goes and
// how far the requested name is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"
#include "server/loop.h"
#include "server/wad.h"
#include "tests/support/fake_transport.h"
#include "client/packets.h"

namespace {

class WadHandler : public testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        Con_SetVerbosity(0);
        settings_.wads = {{"a.wad", "mirror/a.zip"}, {"b.wad", std::nullopt}};
        // Whatever an earlier, longer datagram left in the buffer.
        state_.receive_buffer.fill('X');
    }

    // Delivers `packet` from `from` through the transport and handles it.
    std::vector<fake::Sent> Handle(const Bytes& packet, PeerAddress from) {
        fake::Inject(packet, from);
        Datagram d;
        EXPECT_TRUE(ReceiveDatagram(state_, d));
        EXPECT_EQ(d.length, packet.size());
        testing::internal::CaptureStdout();
        outcome_ = HandleWad(d, state_);
        out_ = testing::internal::GetCapturedStdout();
        return fake::TakeSent();
    }

    ServerState state_;
    ServerSettings& settings_ = state_.settings;
    SlotTable& slots_ = state_.slots;
    HandlerOutcome outcome_;
    std::string out_;
};

TEST_F(WadHandler, UnboundRequesterIsAnsweredAtItsAddress) {
    // The named free slot last held some other client's channel.
    slots_[1].channel = I_BindPeer(fake::Address(7), 0);
    std::vector<fake::Sent> sent = Handle(WadRequestPacket(1, "A.WAD"), fake::Address(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, -1);
    EXPECT_EQ(sent[0].to.port, fake::Address(1).port);
    EXPECT_EQ(sent[0].bytes, WadFoundReply("a.wad", "mirror/a.zip"));
    EXPECT_EQ(out_, "sending mirror/a.zip\n");
}

TEST_F(WadHandler, BoundRequesterIsAnsweredOnItsChannel) {
    slots_[0].state = PS_CONNECTED;
    slots_[0].channel = I_BindPeer(fake::Address(1), 0);
    int requester = I_BindPeer(fake::Address(2), 0);
    std::vector<fake::Sent> sent = Handle(WadRequestPacket(2, "b.wad"), fake::Address(2));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, requester);
    EXPECT_EQ(sent[0].to.port, fake::Address(2).port);
    EXPECT_EQ(sent[0].bytes.size(), kWadEmptyReplyLength);
}

TEST_F(WadHandler, NameWithoutZeroByteEndsWithTheDatagram) {
    Bytes request = MakePacket(PKT_WAD, 0, {0, 'a', '.', 'w', 'a', 'd'});
    Con_SetVerbosity(1);
    std::vector<fake::Sent> sent = Handle(request, fake::Address(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, WadFoundReply("a.wad", "mirror/a.zip"));
    EXPECT_EQ(out_, "Request for a.wad sending mirror/a.zip\n");

    // Nothing after the slot byte: an empty name, which matches no entry.
    sent = Handle(MakePacket(PKT_WAD, 0x01020304, {0}), fake::Address(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, MakePacket(PKT_WAD, 0x01020304, {0}));
    EXPECT_EQ(out_, "Request for  n/a\n");
}

TEST_F(WadHandler, NoSlotByteOrOutOfRangeSlotGetsNothing) {
    EXPECT_TRUE(Handle(MakePacket(PKT_WAD, 0), fake::Address(1)).empty());
    EXPECT_TRUE(Handle(WadRequestPacket(4, "a.wad"), fake::Address(1)).empty());
    EXPECT_TRUE(Handle(WadRequestPacket(255, "a.wad"), fake::Address(1)).empty());
    EXPECT_EQ(out_, "");
}

}  // namespace
