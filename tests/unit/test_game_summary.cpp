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
        {"a resend request before the game", ResendPacket(0, 0), 0, true, 0, 0},
        {"a resend request from an address without a slot", ResendPacket(0, 0), 7, false, 0, 1},
        {"a join before the game", JoinPacket(), 7, true, 0, 0},
        {"a join during the game", JoinPacket(), 7, false, 0, 1},
        {"a wad request from anyone", WadRequestPacket(3, "maps.wad"), 7, false, 0, 0},
        {"PKT_GO from an address without a slot", GoPacket(2), 7, true, 0, 1},
        {"a quit from an address without a slot", QuitPacket(0, 0), 7, false, 0, 1},
        {"a player's tics", ClientTicsPacket(0, 0, {CommandFor(0, 0)}), 0, false, 0, 0},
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
