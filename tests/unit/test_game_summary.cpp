// The counters behind the "Game over:" line: which datagrams count as
// resends served and which as dropped from strangers, in process.
#include <gtest/gtest.h>

#include "tests/support/in_process.h"

namespace {

struct Case {
    const char* what;
    Bytes packet;
    int from;          // simulated sender; 0 and 1 hold the game's slots
    bool before_game;  // delivered before the game begins
    uint32_t resends, strangers;
};

TEST(GameSummary, WhatEachDatagramCounts) {
    const Case cases[] = {
        {"a player's resend request", ResendPacket(0, 0), 0, false, 1, 0},
        // Before the game there is nothing to send again.
        {"a resend request before the game", ResendPacket(0, 0), 0, true, 0, 0},
        {"a resend request from an address without a slot", ResendPacket(0, 0), 7, false, 0, 1},
        {"a join before the game", JoinPacket(), 7, true, 0, 0},
        {"a join during the game", JoinPacket(), 7, false, 0, 1},
        {"a wad request from anyone", WadRequestPacket(3, "maps.wad"), 7, false, 0, 0},
        {"PKT_GO from an address without a slot", GoPacket(2), 7, true, 0, 1},
        {"a quit from an address without a slot", QuitPacket(0, 0), 7, false, 0, 1},
        {"a player's tics", ClientTicsPacket(0, 0, {CommandFor(0, 0)}), 0, false, 0, 0},
        // Answered with a PKT_RESEND built in the receive buffer: the
        // request the server makes is no resend served.
        {"a player's tics past a gap", ClientTicsPacket(5, 0, {CommandFor(0, 5)}), 0, false, 0, 0},
        {"a join answered with a setup", JoinPacket(), 7, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InProcessServer server;
        if (c.before_game) {
            server.Join(0);
            server.Join(1);
        } else {
            server.StartGame(2);
        }
        server.Deliver(c.packet, c.from);
        EXPECT_EQ(server.state.loop.resends_served, c.resends);
        EXPECT_EQ(server.state.loop.stranger_datagrams, c.strangers);
    }
}

// A resend request before the game is neither served nor held back, however
// many come; during the game the bound holds back what is over it, and the
// reply budget's answers count whenever they are held back.
TEST(GameSummary, ResendsCountOnlyInTheGameAndTheBudgetAlways) {
    for (bool in_game : {false, true}) {
        SCOPED_TRACE(in_game ? "in the game" : "before the game");
        InProcessServer server;
        if (in_game) server.StartGame(2);
        else {
            server.Join(0);
            server.Join(1);
        }
        for (int i = 0; i < 3 * kResendBurst; ++i) server.Deliver(ResendPacket(0, 0), 0);
        EXPECT_EQ(server.state.loop.resends_served, in_game ? uint32_t{kResendBurst} : 0u);
        EXPECT_EQ(server.state.loop.answers_held_back, in_game ? 2u * kResendBurst : 0u);
    }
    InProcessServer server;
    // The first join spends the address's one answer; the repeat has
    // earned too little for another.
    for (int i = 0; i < 2; ++i) server.DeliverFrom(JoinPacket(), IPv4Peer(0xc0000207u, 4000));
    EXPECT_EQ(server.state.loop.answers_held_back, 1u) << "a join over the reply budget";
}

// A quit naming a free slot, from the address that last held it, is relayed
// (as a repeated quit is), so it is not also counted as dropped from a
// stranger; one from any other address is.
TEST(GameSummary, AQuitRelayedForAFreeSlotIsNotFromAStranger) {
    InProcessServer server;
    server.Join(0);
    server.Join(1);
    ASSERT_FALSE(server.Deliver(QuitPacket(0, 0), 0).empty());  // pulls out
    ASSERT_EQ(server.state.slots[0].state, PS_FREE);
    EXPECT_EQ(server.Deliver(QuitPacket(0, 0), 0).size(), 1u);  // relayed to slot 1
    EXPECT_EQ(server.state.loop.stranger_datagrams, 0u);
    EXPECT_TRUE(server.Deliver(QuitPacket(0, 0), 7).empty());
    EXPECT_EQ(server.state.loop.stranger_datagrams, 1u);
}

// A pass heard a player when a datagram came from an address that held a
// slot as it arrived. A join from an address holding none counts alike
// whether the address is new or a former holder's, still bound to its
// channel: neither does; a join repeated by a holder does.
TEST(GameSummary, EveryJoinCountsAlikeForAPassThatHeardAPlayer) {
    InProcessServer server;
    struct Step {
        const char* what;
        int from;
        Bytes packet;
        bool heard;
    } steps[] = {
        {"a join from a new address", 0, JoinPacket(), false},
        {"a join repeated by the holder", 0, JoinPacket(), true},
        {"the holder pulling out", 0, QuitPacket(0, 0), true},
        {"a join from the former holder's bound address", 0, JoinPacket(), false},
        {"a wad request from a stranger", 7, WadRequestPacket(3, "maps.wad"), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        server.Deliver(step.packet, step.from);
        EXPECT_EQ(server.state.loop.heard_player, step.heard);
        server.Pass();
        EXPECT_FALSE(server.state.loop.heard_player);
    }
    EXPECT_EQ(server.state.slots[0].state, PS_CONNECTED);
    EXPECT_EQ(server.state.slots[0].channel, 0);
}

// What the rate limit and the reply budget still hold when the loop ends is
// reported then, before the game's line, instead of being lost.
TEST(GameSummary, PendingReportsArePrintedAtTheEnd) {
    InProcessServer server;
    server.StartGame(2);
    Bytes unknown = MakePacket(42, 0, {});
    for (int i = 0; i < kLineBurst + 5; ++i) fake::Inject(unknown, fake::Address(7));
    fake::Inject(QuitPacket(0, 0), fake::Address(0));
    fake::Inject(QuitPacket(0, 1), fake::Address(1));
    StdoutCapture out(0);
    PassOutcome end = RunLoopPass(server.state);
    std::string text = out.Take();
    EXPECT_TRUE(end.end);
    EXPECT_EQ(end.status, 0);
    size_t report = text.find("... 5 similar lines suppressed in the last 10 s\n");
    size_t over = text.find("Game over: ");
    ASSERT_NE(report, std::string::npos) << text;
    ASSERT_NE(over, std::string::npos) << text;
    EXPECT_LT(report, over);
    EXPECT_EQ(text.rfind("suppressed"), text.find("suppressed")) << "reported once";
}

TEST(GameSummary, BadChecksumsAreCountedAndTheStartRecorded) {
    InProcessServer server;
    server.Join(0);
    Bytes corrupt = GoPacket(0);
    corrupt[0] ^= 0xff;
    server.Deliver(corrupt, 0);
    server.Deliver(corrupt, 5);
    EXPECT_EQ(I_BadChecksumCount(), 2u);
    EXPECT_EQ(server.state.loop.stranger_datagrams, 0u) << "a corrupt datagram is counted once";

    fake::AdvanceClock(5000);
    server.Join(1);
    for (int i = 0; i < 2; ++i) server.Deliver(GoPacket(static_cast<uint8_t>(i)), i);
    server.Pass();
    for (int i = 0; i < 2; ++i) server.Deliver(GoPacket(static_cast<uint8_t>(i)), i);
    server.Pass();
    ASSERT_TRUE(server.state.loop.in_game);
    EXPECT_EQ(server.state.loop.game_players, 2);
    EXPECT_EQ(server.state.loop.game_start_ms, fake::Now());
}

}  // namespace
