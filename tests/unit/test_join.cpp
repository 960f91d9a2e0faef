// Joining, in process over the fake transport: which slot a join gets, how
// its address is bound, retried joins, and refusals.
#include <gtest/gtest.h>

#include <algorithm>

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
            ASSERT_EQ(DeliverJoin(JoinPacket(static_cast<int16_t>(s)), sender++).size(), 2u);
        std::vector<fake::Sent> sent = DeliverJoin(JoinPacket(c.request), sender);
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
    std::vector<fake::Sent> first = Deliver(JoinPacket(), 0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes.size(), 83u);
    EXPECT_TRUE(ChecksumOk(first[0].bytes));
    EXPECT_EQ(first[0].channel, 0);
    // The loop does not pause for the second: it waits for it, serving
    // others meanwhile, and sends it once a full 10 ms have passed.
    EXPECT_EQ(fake::SleptMicroseconds(), 0u);
    EXPECT_EQ(LoopAwaitMilliseconds(state), kSetupRepeatMs);
    fake::AdvanceClock(5);
    std::vector<fake::Sent> other = Deliver(JoinPacket(), 1);  // answered meanwhile
    ASSERT_EQ(other.size(), 1u);
    fake::AdvanceClock(kSetupRepeatMs - 6);
    EXPECT_TRUE(Pass().empty());
    fake::AdvanceClock(1);
    std::vector<fake::Sent> second = Pass();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].bytes, first[0].bytes);
    EXPECT_EQ(second[0].channel, 0);
    fake::AdvanceClock(5);
    std::vector<fake::Sent> others_second = Pass();
    ASSERT_EQ(others_second.size(), 1u);
    EXPECT_EQ(others_second[0].bytes, other[0].bytes);
    EXPECT_EQ(others_second[0].channel, 1);
    EXPECT_TRUE(Pass().empty()) << "sent once";
    // Nothing is left to send at a time: the wait has no deadline again.
    EXPECT_EQ(LoopAwaitMilliseconds(state), kAwaitNoDeadline);
    EXPECT_EQ(fake::SleptMicroseconds(), 0u);
}

TEST_F(Join, ASecondSetupGoesOnlyToTheClientStillHoldingTheSlot) {
    // Pulled out before its second setup: it is not sent, so it cannot reach
    // whoever the channel is given to next.
    Deliver(JoinPacket(), 0);
    Deliver(QuitPacket(0, 0), 0);
    fake::AdvanceClock(kSetupRepeatMs);
    EXPECT_TRUE(OfType(Pass(), PKT_SETUP).empty());

    // A table full of pending repeats: a join beyond it pauses for its
    // second, as every join once did, and nothing is lost.
    state.settings.player_count = 1;
    for (int i = 0; i < kMaxSetupRepeats; ++i) ASSERT_EQ(Deliver(JoinPacket(), 0).size(), 1u);
    EXPECT_EQ(Deliver(JoinPacket(), 0).size(), 2u);
    EXPECT_EQ(fake::SleptMicroseconds(), 10000u);
    fake::AdvanceClock(kSetupRepeatMs);
    EXPECT_EQ(OfType(Pass(), PKT_SETUP).size(), static_cast<size_t>(kMaxSetupRepeats));
}

TEST_F(Join, TheEndOfTheLoopStillSendsAPendingSecondSetup) {
    Deliver(JoinPacket(), 0);
    // The loop ends in the drain of the next datagram, before the second
    // setup is due: it waits for it and sends it on the way out.
    state.loop.exit_requested = true;
    fake::Inject(MakePacket(99, 0), fake::Address(9));
    PassOutcome outcome = RunLoopPass(state);
    EXPECT_TRUE(outcome.end);
    std::vector<fake::Sent> sent = OfType(fake::TakeSent(), PKT_SETUP);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 0);
    EXPECT_EQ(state.setup_repeats.count, 0);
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
    std::vector<fake::Sent> again = DeliverJoin(JoinPacket(), 0);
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
        ASSERT_EQ(DeliverJoin(JoinPacket(), 100 + i).size(), 2u);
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
    std::vector<fake::Sent> sent = DeliverJoin(JoinPacket(), odd);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, 0);
    EXPECT_EQ(sent[0].to, odd);
    EXPECT_EQ(state.slots[0].state, PS_CONNECTED);
}

// -H: one host holds at most so many slots before the game, whatever its
// ports; IPv6 hosts count by their /64. Off, every port may take a slot.
TEST_F(Join, SlotsPerHost) {
    // Hosts of this machine (the reply budget leaves them alone), and two
    // IPv6 /64s off it, whose one answer each a fresh address has.
    auto local = [](uint8_t host, uint16_t port) { return IPv4Peer(0x7f000000u | host, port); };
    struct Case {
        const char* what;
        int per_host;
        std::vector<PeerAddress> joins;  // in order, into a four-player game
        std::vector<bool> granted;
    };
    const Case cases[] = {
        {"off: one address's ports take every slot",
         0,
         {local(1, 1), local(1, 2), local(1, 3), local(1, 4)},
         {true, true, true, true}},
        {"one a host; another host still joins",
         1,
         {local(1, 1), local(1, 2), local(2, 1), local(2, 2)},
         {true, false, true, false}},
        {"two a host",
         2,
         {local(1, 1), local(1, 2), local(1, 3), local(3, 1)},
         {true, true, false, true}},
        {"an IPv6 /64 is one host",
         1,
         {Remote6(6, 1), Remote6(6, 2), Remote6(7, 1)},
         {true, false, true}},
        {"the limit at four changes nothing",
         4,
         {local(1, 1), local(1, 2), local(1, 3), local(1, 4)},
         {true, true, true, true}},
    };
    for (const Case& c : cases) {
        Reset();
        state.settings.player_count = kMaxSlots;
        state.settings.slots_per_host = c.per_host;
        for (size_t i = 0; i < c.joins.size(); ++i) {
            size_t setups = OfType(DeliverJoin(JoinPacket(), c.joins[i]), PKT_SETUP).size();
            EXPECT_EQ(setups, c.granted[i] ? 2u : 0u) << c.what << ", join " << i;
        }
        int held = 0;
        for (const PlayerSlot& slot : state.slots) held += slot.state != PS_FREE;
        EXPECT_EQ(held, std::count(c.granted.begin(), c.granted.end(), true)) << c.what;
    }
}

TEST_F(Join, AHostAtItsLimitIsStillAnsweredForItsSlotAndMayComeBack) {
    state.settings.slots_per_host = 1;
    const PeerAddress first = IPv4Peer(0x7f000001u, 1), other_port = IPv4Peer(0x7f000001u, 2);
    ASSERT_EQ(OfType(DeliverJoin(JoinPacket(), first), PKT_SETUP).size(), 2u);
    // The holder's retried join is answered for the slot it has.
    std::vector<fake::Sent> again = DeliverJoin(JoinPacket(), first);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].bytes[SETUP_RECORD + SR_YOUR_PLAYER], 0);
    EXPECT_TRUE(DeliverJoin(JoinPacket(), other_port).empty());
    // Once it has pulled out, the host may take a slot again.
    DeliverFrom(QuitPacket(0, 0), first);
    ASSERT_EQ(state.slots[0].state, PS_FREE);
    EXPECT_EQ(OfType(DeliverJoin(JoinPacket(), other_port), PKT_SETUP).size(), 2u);
    EXPECT_EQ(state.slots[0].state, PS_CONNECTED);
}

}  // namespace
