// Quits and misc relays in process: pulling out before the game, leaving
// during it, the end of the game, and which senders are listened to.
#include <gtest/gtest.h>

#include <climits>

#include "tests/support/in_process.h"

namespace {

class Quits : public ::testing::Test, public InProcessServer {
protected:
    // The channels a packet went to, in send order.
    static std::vector<int> Channels(const std::vector<fake::Sent>& sent) {
        std::vector<int> out;
        for (const fake::Sent& s : sent) out.push_back(s.channel);
        return out;
    }

    // Every send is `packet` as it arrived.
    static void ExpectRelayed(const std::vector<fake::Sent>& sent, const Bytes& packet,
                              std::vector<int> channels) {
        EXPECT_EQ(Channels(sent), channels);
        for (const fake::Sent& s : sent) EXPECT_EQ(s.bytes, packet);
    }
};

TEST_F(Quits, PullingOutBeforeTheGame) {
    state.settings.player_count = 3;
    Join(0);
    Join(1);
    Join(2);
    Deliver(GoPacket(0), 0);
    Deliver(GoPacket(1), 1);
    Deliver(GoPacket(2), 2);
    Pass();
    Deliver(GoPacket(0), 0);
    Deliver(GoPacket(1), 1);
    ASSERT_EQ(state.loop.players_in, 2);

    StdoutCapture out(0);
    Bytes confirmed = QuitPacket(7, 1);
    // Relayed to the others only: the leaver's slot is already free.
    ExpectRelayed(Deliver(confirmed, 1), confirmed, {0, 2});
    EXPECT_EQ(state.slots[1].state, PS_FREE);
    EXPECT_EQ(state.slots[1].channel, 1);
    EXPECT_EQ(state.loop.players_in, 1);

    Bytes ready = QuitPacket(0, 2);
    ExpectRelayed(Deliver(ready, 2), ready, {0});
    EXPECT_EQ(state.slots[2].state, PS_FREE);
    EXPECT_EQ(state.loop.players_in, 1);  // it had not confirmed
    EXPECT_EQ(out.Take(), "player 1 pulls out\nplayer 2 pulls out\n");

    // A connected player pulls out too.
    Join(3);
    ASSERT_EQ(state.slots[1].state, PS_CONNECTED);
    Bytes connected = QuitPacket(0, 1);
    ExpectRelayed(Deliver(connected, 3), connected, {0});
    EXPECT_EQ(state.slots[1].state, PS_FREE);
    for (const PlayerSlot& slot : state.slots) EXPECT_EQ(slot.quit_tic, 0);
}

TEST_F(Quits, QuitsThatChangeNothing) {
    struct Case {
        const char* what;
        Bytes packet;
        int sender;
        bool relayed;  // to slots 0 and 1
    } cases[] = {
        {"names another player's slot", QuitPacket(0, 0), 1, false},
        {"from an unjoined address", QuitPacket(0, 0), 9, false},
        {"slot byte out of range", QuitPacket(0, 4), 0, false},
        {"too short for the slot byte", MakePacket(PKT_QUIT, 0), 0, false},
        // A never-joined slot still has channel 0, the first joiner's.
        {"names a free slot on its channel", QuitPacket(0, 2), 0, true},
        {"names a free slot on another channel", QuitPacket(0, 2), 1, false},
    };
    for (bool in_game : {false, true}) {
        for (const Case& c : cases) {
            InProcessServer server;
            if (in_game) {
                server.StartGame(2);
            } else {
                server.Join(0);
                server.Join(1);
            }
            SlotTable before = server.state.slots;
            int players_in = server.state.loop.players_in;
            StdoutCapture out(1);
            std::vector<fake::Sent> sent = server.Deliver(c.packet, c.sender);
            std::string text = out.Take();

            std::string what = std::string(c.what) + (in_game ? " (in game)" : " (before)");
            if (c.relayed) ExpectRelayed(sent, c.packet, {0, 1});
            else EXPECT_TRUE(sent.empty()) << what;
            EXPECT_EQ(text, "") << what;
            EXPECT_EQ(server.state.loop.players_in, players_in) << what;
            EXPECT_FALSE(server.state.loop.exit_requested) << what;
            for (int s = 0; s < kMaxSlots; ++s) {
                EXPECT_EQ(server.state.slots[s].state, before[s].state) << what;
                EXPECT_EQ(server.state.slots[s].quit_tic, before[s].quit_tic) << what;
            }
        }
    }
}

TEST_F(Quits, LeavingDuringTheGameAndTheLastOneOut) {
    ASSERT_EQ(JoinBystander(2, 3), 3);  // a bystander on channel 0
    Join(0);
    Join(1);
    for (int sender : {0, 1}) Deliver(GoPacket(static_cast<uint8_t>(sender)), sender);
    Pass();
    for (int sender : {0, 1}) Deliver(GoPacket(static_cast<uint8_t>(sender)), sender);
    Pass();
    ASSERT_TRUE(state.loop.in_game);
    ASSERT_EQ(state.loop.players_in, 2);

    // The bystander's quit changes nothing and is relayed.
    Bytes bystander = QuitPacket(40, 3);
    ExpectRelayed(Deliver(bystander, 2), bystander, {1, 2, 0});
    EXPECT_EQ(state.loop.players_in, 2);
    EXPECT_EQ(state.slots[3].state, PS_CONNECTED);

    Bytes quit = QuitPacket(500, 1);
    {
        StdoutCapture quiet(0);
        ExpectRelayed(Deliver(quit, 1), quit, {1, 2, 0});
        EXPECT_EQ(quiet.Take(), "");  // the quit line wants -v
    }
    EXPECT_EQ(state.slots[1].quit_tic, 500);
    EXPECT_EQ(state.slots[1].state, PS_PLAYING);
    EXPECT_EQ(state.loop.players_in, 1);

    // Once left, always left: a second quit is relayed and changes nothing.
    StdoutCapture out(1);
    Bytes again = QuitPacket(300, 1);
    ExpectRelayed(Deliver(again, 1), again, {1, 2, 0});
    EXPECT_EQ(state.slots[1].quit_tic, 500);
    EXPECT_EQ(state.loop.players_in, 1);

    EXPECT_TRUE(Deliver(QuitPacket(800, 0), 0).empty());  // the last one is not relayed
    EXPECT_EQ(out.Take(), "0 quits at 800 (0 left)\n");
    EXPECT_TRUE(state.loop.exit_requested);
    EXPECT_EQ(state.loop.exit_status, 0);
}

TEST_F(Quits, TheQuitLineAtVerbosityOne) {
    StartGame(2);
    StdoutCapture out(1);
    Deliver(QuitPacket(500, 1), 1);
    EXPECT_EQ(out.Take(), "1 quits at 500 (1 left)\n");
}

TEST_F(Quits, RepeatedQuitAtIntMaxDoesNotEndTheGame) {
    StartGame(2);
    StdoutCapture out(1);
    for (int i = 0; i < 5; ++i) {
        Bytes quit = QuitPacket(INT_MAX, 1);
        ExpectRelayed(Deliver(quit, 1), quit, {0, 1});
    }
    std::string text = out.Take();
    EXPECT_EQ(CountOf(text, " quits at "), 1);
    // The line tells the tic the player leaves at, not how it is stored.
    EXPECT_EQ(text, "1 quits at 2147483647 (1 left)\n");
    EXPECT_EQ(state.loop.players_in, 1);
    EXPECT_FALSE(state.loop.exit_requested);
    // It has left: its quit tic no longer reads as "still in".
    EXPECT_LT(state.slots[1].quit_tic, INT_MAX);
    EXPECT_GE(state.slots[1].quit_tic, INT_MAX - 1);

    Deliver(QuitPacket(10, 0), 0);
    EXPECT_TRUE(state.loop.exit_requested);
}

TEST_F(Quits, AQuitTicBelowTheHighestLowIsRaisedToIt) {
    struct Case {
        int32_t requested;
        int32_t expected;
    } cases[] = {{500, 700}, {699, 700}, {700, 700}, {701, 701}, {-5, 700}, {INT_MIN, 700}};
    for (const Case& c : cases) {
        InProcessServer server;
        server.StartGame(2);
        server.state.loop.highest_low = 700;  // tics below may have been relayed
        StdoutCapture out(1);
        server.Deliver(QuitPacket(c.requested, 1), 1);
        EXPECT_EQ(server.state.slots[1].quit_tic, c.expected) << c.requested;
        EXPECT_EQ(out.Take(), "1 quits at " + std::to_string(c.expected) + " (1 left)\n");
    }
}

TEST_F(Quits, MiscIsRelayedByteForByteToEveryJoinedSlot) {
    Join(0);
    Join(1);
    ASSERT_EQ(JoinBystander(2, 3), 3);
    Bytes rest(30);
    for (size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<uint8_t>(0xf0 + i * 7);
    Bytes misc = MiscPacket(0, rest);
    misc[OFS_RESERVED0] = 0xaa;  // opaque bytes stay as they came
    misc[OFS_TIC] = 0x55;
    misc = Seal(misc);
    ASSERT_EQ(misc.size(), 40u);

    StdoutCapture out(3);
    ExpectRelayed(Deliver(misc, 0), misc, {0, 1, 2});
    EXPECT_NE(out.Take().find("misc from 0\n"), std::string::npos);

    ReadyAndConfirm(2);
    ASSERT_TRUE(state.loop.in_game);
    Bytes during = MiscPacket(1, {1, 2, 3});
    ExpectRelayed(Deliver(during, 1), during, {0, 1, 2});
}

// Relaying a misc costs its bytes once for every joined slot, from the
// sender's slot credit, which its own datagrams earn three times over: four
// forged slots of one victim's address cannot turn misc into a reflector.
TEST_F(Quits, MiscDrawsOnTheSendersSlotCredit) {
    state.settings.player_count = 4;
    for (int i = 0; i < 4; ++i) Join(i);
    const Bytes misc = MiscPacket(0, Bytes(1390));  // 1,400 bytes, to four slots
    const int64_t cost = 4 * 1400, earned = 3 * 1400;
    // At the edge: a byte short, then just enough.
    state.relay[0].sent_back.credit = cost - earned - 1;
    StdoutCapture out(kDropVerbosity);
    EXPECT_TRUE(Deliver(misc, 0).empty());
    EXPECT_EQ(CountOf(out.Take(), "dropped PKT_MISC from 127.0.0.1:20000: over slot 0's byte "
                                  "budget (5600 bytes to relay)\n"),
              1);
    state.relay[0].sent_back.credit = cost - earned;
    ExpectRelayed(Deliver(misc, 0), misc, {0, 1, 2, 3});
    EXPECT_EQ(state.relay[0].sent_back.credit, 0);
    // A stream of them from the full burst: what is relayed stays within
    // three times what came in, plus the burst.
    Reset();
    state.settings.player_count = 4;
    for (int i = 0; i < 4; ++i) Join(i);
    Con_SetVerbosity(-1);
    int64_t relayed = 0, received = 0;
    for (int i = 0; i < 1000; ++i) {
        relayed += static_cast<int64_t>(Deliver(misc, 0).size() * misc.size());
        received += static_cast<int64_t>(misc.size());
        ASSERT_LE(relayed, 3 * received + kSlotByteBurst);
    }
    Con_SetVerbosity(0);
    EXPECT_GE(relayed, 3 * received);
    // Other slots keep their own credit.
    ExpectRelayed(Deliver(MiscPacket(1, Bytes(1390)), 1), MiscPacket(1, Bytes(1390)), {0, 1, 2, 3});
}

TEST_F(Quits, MiscThatIsIgnored) {
    const PacketCase cases[] = {
        {"names another player's slot", MiscPacket(0), 1},
        {"from an unjoined address", MiscPacket(0), 9},
        {"slot byte out of range", MiscPacket(4), 0},
        {"too short for the slot byte", Seal({0, PKT_MISC, 0, 0, 0, 0, 0, 0, 0}), 0},
        // Channel 0 belongs to the first joiner and to every never-joined slot.
        {"names a never-joined slot on its channel", MiscPacket(2), 0},
        {"names a freed slot on its old channel", MiscPacket(1), 1},
    };
    for (const PacketCase& c : cases) {
        InProcessServer server;
        server.Join(0);
        server.Join(1);
        server.Deliver(QuitPacket(0, 1), 1);  // slot 1 pulls out, keeps channel 1
        fake::TakeSent();
        StdoutCapture out(3);
        EXPECT_TRUE(server.Deliver(c.packet, c.sender).empty()) << c.what;
        EXPECT_EQ(out.Take().find("misc from"), std::string::npos) << c.what;
    }
}

}  // namespace
