// Joining, in process over the fake transport: which slot a join gets, how
// its address is bound, retried joins, and refusals.
#include <gtest/gtest.h>

#include "server/loop.h"
#include "tests/support/fake_transport.h"
#include "tests/support/in_process.h"
#include "client/packets.h"

namespace {

class Join : public ::testing::Test, protected InProcessServer {};

TEST_F(Join, SlotChoice) {
    struct Case {
        const char* what;
        std::vector<int> occupied;  // slots already taken, in join order
        int16_t request;
        int expected;  // -1: ignored
    } cases[] = {
        {"any free slot", {}, -1, 0},
        {"out of range asks for any", {0}, 300, 1},
        {"negative asks for any", {}, -32768, 0},
        // A slot at or beyond the player count could never take part in the
        // game: asking for it is asking for any free slot.
        {"free slot beyond the count asks for any", {}, 3, 0},
        {"free slot equal to the count asks for any", {1}, 2, 0},
        {"occupied request gets the lowest free", {0}, 0, 1},
        {"full game", {0, 1}, 1, -1},
        {"full game, slot 3 still free", {0, 1}, 3, -1},
        {"full game, slot 2 still free", {0, 1}, 2, -1},
    };
    for (const Case& c : cases) {
        *static_cast<InProcessServer*>(this) = InProcessServer();
        int sender = 0;
        for (int s : c.occupied)
            ASSERT_EQ(Deliver(JoinPacket(static_cast<int16_t>(s)), sender++).size(), 2u);
        std::vector<fake::Sent> sent = Deliver(JoinPacket(c.request), sender);
        if (c.expected < 0) {
            EXPECT_TRUE(sent.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(sent.size(), 2u) << c.what;
        EXPECT_EQ(sent[0].bytes[SETUP_RECORD + SR_YOUR_PLAYER], c.expected) << c.what;
        EXPECT_EQ(state.slots[c.expected].state, PS_CONNECTED) << c.what;
    }
}

TEST_F(Join, RepliesTwiceWithTheSameSetupTenMillisecondsApart) {
    std::vector<fake::Sent> sent = Deliver(JoinPacket(), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
    EXPECT_EQ(sent[0].bytes.size(), 83u);
    EXPECT_TRUE(ChecksumOk(sent[0].bytes));
    EXPECT_EQ(sent[0].channel, 0);
    EXPECT_EQ(fake::SleptMicroseconds(), 10000u);
}

TEST_F(Join, NewAddressesBindToChannelsInOrder) {
    Deliver(JoinPacket(0), 0);
    Deliver(JoinPacket(1), 1);
    Deliver(JoinPacket(), 2);  // the game is full: refused and not bound
    Deliver(JoinPacket(), 3);
    EXPECT_EQ(state.slots[0].channel, 0);
    EXPECT_EQ(state.slots[1].channel, 1);
    EXPECT_EQ(fake::BoundAddress(1).port, fake::Address(1).port);
    EXPECT_EQ(fake::BoundAddress(2).port, 0);
}

TEST_F(Join, ARetriedJoinKeepsItsSlot) {
    Deliver(JoinPacket(), 0);
    std::vector<fake::Sent> again = Deliver(JoinPacket(), 0);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].bytes[SETUP_RECORD + SR_YOUR_PLAYER], 0);
    EXPECT_EQ(state.slots[0].state, PS_CONNECTED);
    EXPECT_EQ(state.slots[1].state, PS_FREE);

    // Retrying keeps the state the slot has reached.
    state.slots[0].state = PS_READY;
    Deliver(JoinPacket(1), 0);
    EXPECT_EQ(state.slots[0].state, PS_READY);
    EXPECT_EQ(state.slots[1].state, PS_FREE);
}

TEST_F(Join, ABoundAddressTakesItsOwnChannelToANewSlot) {
    Deliver(JoinPacket(), 0);        // channel 0, slot 0
    Deliver(JoinPacket(), 1);        // channel 1, slot 1
    state.slots[0].state = PS_FREE;  // the first player pulled out
    state.slots[1].state = PS_FREE;
    Deliver(JoinPacket(), 1);  // the second comes back and gets slot 0
    EXPECT_EQ(state.slots[0].state, PS_CONNECTED);
    EXPECT_EQ(state.slots[0].channel, 1);
}

TEST_F(Join, IgnoredDuringTheGameAndWhenShort) {
    Bytes short_join = Seal({0, PKT_JOIN, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(Deliver(short_join, 0).empty());
    state.loop.in_game = true;
    EXPECT_TRUE(Deliver(JoinPacket(), 1).empty());
    for (const PlayerSlot& slot : state.slots) EXPECT_EQ(slot.state, PS_FREE);
}

TEST_F(Join, ChannelsAreReusedAndNoSlotEverHoldsMinusOne) {
    // 32 addresses take every channel and leave again.
    for (int i = 0; i < kMaxChannels; ++i) {
        ASSERT_EQ(Deliver(JoinPacket(), 100 + i).size(), 2u);
        state.slots[0].state = PS_FREE;
    }
    // Slot 0 is held on channel 0 by a returning address; a new one gets 1.
    Deliver(JoinPacket(), 100);
    ASSERT_EQ(state.slots[0].channel, 0);
    Deliver(JoinPacket(), 500);
    EXPECT_EQ(state.slots[1].channel, 1);
    EXPECT_EQ(fake::BoundAddress(1).port, fake::Address(500).port);
}

// The in-process transport binds with the shipped channel table, which
// takes any address the socket reported (port 0 included), as the real
// endpoint does; the join is answered on its new channel.
TEST_F(Join, AnyReportedAddressIsBound) {
    PeerAddress odd = IPv4Peer(0x7f000001u, 0);
    std::vector<fake::Sent> sent = DeliverFrom(JoinPacket(), odd);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, 0);
    EXPECT_EQ(sent[0].to, odd);
    EXPECT_EQ(state.slots[0].state, PS_CONNECTED);
}

}  // namespace
