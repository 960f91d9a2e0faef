// The readiness handshake in process: PKT_GO, the confirmation window counted
// in loop passes, drops, and the start of the game.
#include <gtest/gtest.h>

#include <climits>

#include "server/handshake.h"
#include "tests/support/in_process.h"

namespace {

class Handshake : public ::testing::Test, public InProcessServer {
protected:
    void Go(int sender, int slot) { Deliver(GoPacket(static_cast<uint8_t>(slot)), sender); }

    PlayerState StateOf(int slot) const { return state.slots[slot].state; }

    // Two players ready, the window open and slot 0 confirmed in the pass
    // after: the window has counted its first pass. `ms` of fake time pass
    // between its opening and that pass.
    void ConfirmSlotZero(uint64_t ms = 0) {
        Join(0);
        Join(1);
        Go(0, 0);
        Go(1, 1);
        Pass();
        Go(0, 0);
        fake::AdvanceClock(ms);
        Pass();
    }
};

TEST_F(Handshake, TwoPlayersReadyConfirmAndStart) {
    state.settings.player_count = 3;
    ASSERT_EQ(Join(0), 0);
    ASSERT_EQ(Join(1), 1);
    ASSERT_EQ(Join(2), 2);
    StdoutCapture out(0);
    Deliver(QuitPacket(0, 2), 2);  // pulls out again
    state.settings.player_count = 2;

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
    EXPECT_EQ(StateOf(2), PS_FREE);

    std::vector<fake::Sent> gos = OfType(sent, PKT_GO);
    ASSERT_EQ(gos.size(), 4u);
    const int channels[] = {0, 1, 0, 1};  // slots 0 and 1, twice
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
    // Nobody confirms: the window opens afresh on every pass that hears a
    // player, and passes that hear none leave it and its line alone.
    // The line says the window opened; it is not repeated while it stays so.
    HeardPasses(250, 1, 1);
    Passes(300);
    EXPECT_EQ(state.loop.confirm_countdown, 100);
    EXPECT_EQ(CountOf(out.Take(), "All players ready, now confirming.\n"), 1);

    StdoutCapture more(0);
    Go(0, 0);
    Pass();  // the window runs down from here: 99 passes left
    // Passes that hear no player leave it where it is.
    Passes(500);
    Deliver(MakePacket(99, 0), 7);  // a stranger's datagram
    Pass();
    EXPECT_EQ(state.loop.confirm_countdown, 99);
    fake::AdvanceClock(kConfirmMinMs);
    HeardPasses(98, 0, 0);
    EXPECT_EQ(StateOf(0), PS_CONFIRMED);
    EXPECT_EQ(StateOf(1), PS_READY);
    EXPECT_EQ(state.loop.confirm_countdown, 1);
    Deliver(ClientTicsPacket(0, 0, {}), 0);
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
    Deliver(QuitPacket(0, 1), 1);  // a pass that heard a player: 99 left
    Pass();
    fake::AdvanceClock(kConfirmMinMs);
    HeardPasses(98, 0, 0);
    EXPECT_EQ(StateOf(0), PS_READY);
    StdoutCapture out(0);
    HeardPasses(1, 0, 0);
    EXPECT_EQ(CountOf(out.Take(), "Player 0 dropped, no PKT_GO received in confirmation\n"), 1);
    EXPECT_EQ(StateOf(0), PS_FREE);
}

TEST_F(Handshake, GoPacketsThatChangeNothing) {
    const PacketCase cases[] = {
        {"names a free slot on its channel", GoPacket(2), 0},
        {"names another player's slot", GoPacket(0), 1},
        {"slot byte out of range", GoPacket(4), 0},
        {"slot byte 255", GoPacket(255), 0},
        {"too short for the slot byte", MakePacket(PKT_GO, 0), 0},
        {"from an unjoined address", GoPacket(0), 7},
    };
    for (const PacketCase& c : cases) {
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

TEST_F(Handshake, AStrangerAskingForASlotBeyondThePlayerCountCannotBlockTheStart) {
    Join(0);
    Join(1);
    // Slot 3 could never take part in a two-player game; a confirmed slot
    // there would keep the count from ever matching.
    EXPECT_EQ(Join(2, 3), -1);
    EXPECT_EQ(StateOf(3), PS_FREE);
    Go(2, 3);  // from an address that holds no slot: changes nothing
    Go(0, 0);
    Go(1, 1);
    Pass();
    ASSERT_EQ(state.loop.confirm_countdown, 100);
    Go(0, 0);
    Go(1, 1);
    Go(2, 3);
    StdoutCapture out(0);
    Pass();
    EXPECT_TRUE(state.loop.in_game);
    EXPECT_EQ(state.loop.players_in, 2);
    EXPECT_EQ(CountOf(out.Take(), "beginning game"), 1);
    EXPECT_EQ(StateOf(3), PS_FREE);
}

TEST_F(Handshake, StrangersAndCorruptDatagramsCannotRunTheWindowOut) {
    Join(0);
    Join(1);
    Go(0, 0);
    Go(1, 1);
    Pass();
    Go(0, 0);  // confirmed: the window runs down from here
    Pass();
    ASSERT_EQ(state.loop.confirm_countdown, 99);
    Bytes corrupt = GoPacket(1);
    corrupt[0] ^= 1;
    // A thousand passes of garbage from a stranger, of a stranger's PKT_GO,
    // and of a corrupt PKT_GO from a player's own address.
    for (int i = 0; i < 1000; ++i) {
        Deliver(MakePacket(static_cast<uint8_t>(11 + i % 200), i), 7);
        Deliver(GoPacket(1), 8);
        Deliver(corrupt, 1);
        Pass();
    }
    EXPECT_EQ(state.loop.confirm_countdown, 99);
    EXPECT_EQ(StateOf(1), PS_READY);
    // The honest second player confirms late and the game starts.
    HeardPasses(50, 0, 0);
    Go(1, 1);
    Pass();
    EXPECT_TRUE(state.loop.in_game);
}

TEST_F(Handshake, TheWindowRunsOutOnItsHundredthPassThatHeardAPlayer) {
    ConfirmSlotZero();  // heard slot 0: 99 left
    fake::AdvanceClock(kConfirmMinMs);
    // Slot 1's own address talking counts as much as slot 0's.
    HeardPasses(49, 0, 0);
    HeardPasses(49, 1, 1);
    EXPECT_EQ(state.loop.confirm_countdown, 1);
    EXPECT_EQ(StateOf(1), PS_READY);
    Passes(10);  // nobody talks: nothing changes
    EXPECT_EQ(state.loop.confirm_countdown, 1);
    StdoutCapture out(0);
    HeardPasses(1, 0, 0);
    EXPECT_EQ(CountOf(out.Take(), "Player 1 dropped"), 1);
    EXPECT_EQ(state.loop.confirm_countdown, 0);
}

// However fast the players talk, a window lasts about a second: one slot
// sending hundreds of datagrams a second cannot run it out under the others.
// At a client's pace the hundredth pass comes later than that, and the
// window runs out on it as it always did.
TEST_F(Handshake, AWindowLastsItsHundredPassesButNeverLessThanASecond) {
    struct Case {
        const char* what;
        uint64_t first_ms;    // fake time from the window's opening to its first counted pass
        uint64_t between_ms;  // and between the counted passes after it
        int passes;           // counted passes after the first
        bool runs_out;
    };
    const Case cases[] = {
        {"the hundredth pass 999 ms in", 9, 10, 99, false},
        {"the hundredth pass a second in", 10, 10, 99, true},
        {"a thousand passes within the second", 0, 1, 998, false},
        // A client repeating PKT_GO every 20 ms: the hundredth pass 2 s in.
        {"a hundred passes at a client's pace", 20, 20, 99, true},
        {"ninety-nine passes however slow", 1000, 1000, 98, false},
    };
    for (const Case& c : cases) {
        Reset();
        ConfirmSlotZero(c.first_ms);
        for (int i = 0; i < c.passes; ++i) {
            fake::AdvanceClock(c.between_ms);
            HeardPasses(1, 0, 0);
        }
        EXPECT_EQ(StateOf(1), c.runs_out ? PS_FREE : PS_READY) << c.what;
        EXPECT_EQ(state.loop.confirm_countdown, c.runs_out ? 0 : 1) << c.what;
    }
}

// One player floods ten thousand datagrams within the window's second: the
// window waits at its last pass, so the other still confirms in time; if it
// does not, the window runs out on the first counted pass after the second.
TEST_F(Handshake, AFloodingPlayerCannotRunTheWindowOutUnderTheOthers) {
    for (bool other_confirms : {true, false}) {
        Reset();
        ConfirmSlotZero();
        StdoutCapture out(0);
        for (int i = 0; i < 10000; ++i) {
            if (i % 10 == 0 && i < 9990) fake::AdvanceClock(1);  // 999 ms in all
            HeardPasses(1, 0, 0);
        }
        EXPECT_EQ(state.loop.confirm_countdown, 1);
        EXPECT_EQ(StateOf(1), PS_READY);
        if (other_confirms) {
            Go(1, 1);
            Pass();
            EXPECT_TRUE(state.loop.in_game);
            continue;
        }
        fake::AdvanceClock(1);
        Passes(10);  // passes that heard nobody leave it alone
        EXPECT_EQ(state.loop.confirm_countdown, 1);
        HeardPasses(1, 0, 0);
        std::string text = out.Take();
        EXPECT_EQ(CountOf(text, "Player 1 dropped, no PKT_GO received in confirmation\n"), 1);
        EXPECT_EQ(CountOf(text, "now confirming"), 0);
        EXPECT_EQ(state.loop.confirm_countdown, 0);
    }
}

// The griefer: under -N 3 a joined stranger that went ready then
// sends thousands of datagrams a second. The window still lasts its second,
// and neither the status line nor the readiness line follows its pace:
// before the game a status line is printed only when the letters changed,
// and the readiness line once per window. During the game the status line
// keeps its schedule, every 256th pass.
TEST_F(Handshake, AFloodingPlayerDrivesNeitherTheStatusLineNorTheReadinessLine) {
    state.settings.player_count = 3;
    testing::internal::CaptureStderr();
    StdoutCapture out(0);
    Pass();  // the first pass prints "[    ]"
    for (int i = 0; i < 3; ++i) Join(i);
    for (int i = 0; i < 3; ++i) Go(i, i);
    Pass();
    for (int i = 0; i < 5000; ++i) {
        if (i % 10 == 0) fake::AdvanceClock(1);  // 500 ms of it
        HeardPasses(1, 2, 2);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "Player states: ["), 2) << err;
    EXPECT_EQ(CountOf(err, "Player states: [rrr ]"), 1) << err;
    EXPECT_EQ(CountOf(out.Take(), "All players ready, now confirming.\n"), 1);

    // The honest two confirm; the game begins with the stranger's confirm.
    Go(0, 0);
    Go(1, 1);
    Go(2, 2);
    Pass();
    ASSERT_TRUE(state.loop.in_game);
    testing::internal::CaptureStderr();
    HeardPasses(512, 0, 0);
    std::string game = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(game, "Player states: [ppp ]"), 2) << game;
}

}  // namespace
