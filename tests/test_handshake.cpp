// The readiness handshake in process: PKT_GO, the confirmation window counted
// in loop passes, drops, and the start of the game.
#include <gtest/gtest.h>

#include <climits>

#include "tests/support/in_process.h"

namespace {

class Handshake : public ::testing::Test, public InProcessServer {
protected:
    void Go(int sender, int slot) { Deliver(GoPacket(static_cast<uint8_t>(slot)), sender); }

    PlayerState StateOf(int slot) const { return state.slots[slot].state; }
};

TEST_F(Handshake, TwoPlayersReadyConfirmAndStart) {
    ASSERT_EQ(Join(0), 0);
    ASSERT_EQ(Join(1), 1);
    ASSERT_EQ(Join(2, 3), 3);  // joins but never says ready
    StdoutCapture out(0);

    Go(0, 0);
    Go(1, 1);
    EXPECT_EQ(StateOf(0), PS_READY);
    EXPECT_EQ(StateOf(1), PS_READY);
    // GOs drained in the pass that opens the window do not confirm.
    Go(0, 0);
    Go(1, 1);
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(state.loop.confirm_countdown, 100);
    EXPECT_EQ(StateOf(0), PS_READY);
    EXPECT_EQ(state.loop.players_in, 0);

    Go(0, 0);
    Go(0, 0);  // a repeat counts once
    EXPECT_EQ(StateOf(0), PS_CONFIRMED);
    EXPECT_EQ(state.loop.players_in, 1);
    EXPECT_TRUE(Pass().empty());
    EXPECT_FALSE(state.loop.in_game);

    Go(1, 1);
    uint64_t slept_before = fake::SleptMicroseconds();
    std::vector<fake::Sent> sent = Pass();
    std::string text = out.Take();

    EXPECT_TRUE(state.loop.in_game);
    EXPECT_EQ(state.loop.players_in, 2);
    EXPECT_EQ(CountOf(text, "All players ready, now confirming.\n"), 1);
    EXPECT_EQ(CountOf(text, "All players joined, beginning game.\n"), 1);
    for (int s : {0, 1}) {
        EXPECT_EQ(StateOf(s), PS_PLAYING);
        EXPECT_EQ(state.slots[s].join_tic, 0);
        EXPECT_EQ(state.slots[s].quit_tic, INT_MAX);
    }
    // The bystander keeps its state and is never relayed, but hears the start.
    EXPECT_EQ(StateOf(3), PS_CONNECTED);
    EXPECT_EQ(state.slots[3].join_tic, INT_MAX);

    std::vector<fake::Sent> gos = OfType(sent, PKT_GO);
    ASSERT_EQ(gos.size(), 6u);
    const int channels[] = {0, 1, 2, 0, 1, 2};  // slots 0, 1, 3, twice
    for (size_t i = 0; i < gos.size(); ++i) {
        EXPECT_EQ(gos[i].bytes, Seal({0, PKT_GO, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(gos[i].channel, channels[i]);
    }
    EXPECT_EQ(fake::SleptMicroseconds() - slept_before, 20000u);
}

TEST_F(Handshake, WindowRestartsWhileAllStayReadyThenRunsOutAndDrops) {
    Join(0);
    Join(1);
    Go(0, 0);
    Go(1, 1);
    StdoutCapture out(0);
    Pass();
    // Nobody confirms: the window opens afresh on every pass.
    Passes(250);
    EXPECT_EQ(state.loop.confirm_countdown, 100);
    EXPECT_EQ(CountOf(out.Take(), "All players ready, now confirming.\n"), 251);

    StdoutCapture more(0);
    Go(0, 0);
    Pass();  // the window runs down from here: 99 passes left
    Passes(98);
    EXPECT_EQ(StateOf(0), PS_CONFIRMED);
    EXPECT_EQ(StateOf(1), PS_READY);
    EXPECT_EQ(state.loop.confirm_countdown, 1);
    EXPECT_TRUE(Pass().empty());  // nothing is sent to the dropped player
    std::string text = more.Take();

    EXPECT_EQ(CountOf(text, "Player 1 dropped, no PKT_GO received in confirmation\n"), 1);
    EXPECT_EQ(CountOf(text, "dropped"), 1);
    EXPECT_EQ(CountOf(text, "now confirming"), 0);
    EXPECT_EQ(StateOf(0), PS_READY);
    EXPECT_EQ(StateOf(1), PS_FREE);
    EXPECT_EQ(state.slots[1].channel, 1);
    EXPECT_EQ(state.loop.players_in, 0);
    EXPECT_EQ(state.loop.confirm_countdown, 0);

    // The freed slot can be joined again and the handshake starts over.
    EXPECT_EQ(Join(5), 1);
    Go(5, 1);
    StdoutCapture again(0);
    Pass();
    EXPECT_EQ(CountOf(again.Take(), "now confirming"), 1);
}

TEST_F(Handshake, PulledOutReadyPlayerLetsTheWindowRunOut) {
    Join(0);
    Join(1);
    Go(0, 0);
    Go(1, 1);
    Pass();
    Deliver(QuitPacket(0, 1), 1);
    Passes(99);
    EXPECT_EQ(StateOf(0), PS_READY);
    StdoutCapture out(0);
    Pass();
    EXPECT_EQ(CountOf(out.Take(), "Player 0 dropped, no PKT_GO received in confirmation\n"), 1);
    EXPECT_EQ(StateOf(0), PS_FREE);
}

TEST_F(Handshake, GoPacketsThatChangeNothing) {
    struct Case {
        const char* what;
        Bytes packet;
        int sender;
    } cases[] = {
        {"names a free slot on its channel", GoPacket(2), 0},
        {"names another player's slot", GoPacket(0), 1},
        {"slot byte out of range", GoPacket(4), 0},
        {"slot byte 255", GoPacket(255), 0},
        {"too short for the slot byte", MakePacket(PKT_GO, 0), 0},
        {"from an unjoined address", GoPacket(0), 7},
    };
    for (const Case& c : cases) {
        InProcessServer fresh;
        fresh.Join(0);
        fresh.Join(1);
        EXPECT_TRUE(fresh.Deliver(c.packet, c.sender).empty()) << c.what;
        for (int s = 0; s < kMaxSlots; ++s)
            EXPECT_EQ(fresh.state.slots[s].state, s < 2 ? PS_CONNECTED : PS_FREE) << c.what;
    }
}

TEST_F(Handshake, GoDuringTheGameChangesNothing) {
    StartGame(2);
    ASSERT_TRUE(state.loop.in_game);
    Go(0, 0);
    StdoutCapture out(0);
    EXPECT_TRUE(OfType(Pass(), PKT_GO).empty());
    EXPECT_EQ(StateOf(0), PS_PLAYING);
    EXPECT_EQ(state.loop.players_in, 2);
    EXPECT_EQ(out.Take(), "");
}

TEST_F(Handshake, ThreeConfirmedWithPlayerCountTwoNeverStart) {
    Join(0);
    Join(1);
    ASSERT_EQ(Join(2, 3), 3);
    Go(0, 0);
    Go(1, 1);
    Pass();  // two ready: the window opens; slot 3 is still connected
    ASSERT_EQ(state.loop.confirm_countdown, 100);

    Go(0, 0);
    Go(1, 1);
    Go(2, 3);
    EXPECT_EQ(StateOf(3), PS_CONFIRMED);  // straight from connected
    StdoutCapture out(0);
    Pass();
    EXPECT_EQ(state.loop.players_in, 3);
    Passes(98);
    for (int s : {0, 1, 3}) EXPECT_EQ(StateOf(s), PS_CONFIRMED);
    std::vector<fake::Sent> sent = Pass();  // the window runs out
    for (int s : {0, 1, 3}) EXPECT_EQ(StateOf(s), PS_READY);
    EXPECT_EQ(state.loop.players_in, 0);
    Passes(300);  // three ready is not two: no new window
    std::string text = out.Take();

    EXPECT_FALSE(state.loop.in_game);
    EXPECT_EQ(state.loop.confirm_countdown, 0);
    EXPECT_TRUE(OfType(sent, PKT_GO).empty());
    EXPECT_TRUE(OfType(fake::TakeSent(), PKT_GO).empty());
    EXPECT_EQ(CountOf(text, "beginning game"), 0);
    EXPECT_EQ(CountOf(text, "dropped"), 0);
    EXPECT_EQ(CountOf(text, "now confirming"), 0);
}

}  // namespace
