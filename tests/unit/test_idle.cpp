// The idle limit (-T) in process, on the fake clock: who is timed out and
// when, what everyone is told, what the game does afterwards, and that with
// no limit (or before the game) nothing changes, the loop's wait included.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "server/idle.h"
#include "tests/support/in_process_game.h"

namespace {

constexpr uint64_t kSecond = 1000;

class Idle : public ::testing::Test, public InProcessGame {
protected:
    // A game of `players` with an idle limit of `limit` seconds; every
    // player's silence counts from now.
    void StartWithLimit(int players, int limit) {
        state.settings.idle_limit_seconds = limit;
        Start(players);
        started_at = fake::Now();
    }

    // The 9-byte PKT_QUIT a client sends for `tic`, as it reaches everyone.
    static Bytes QuitFor(int32_t tic, int slot) {
        return QuitPacket(tic, static_cast<uint8_t>(slot));
    }

    // The PKT_QUIT datagrams among `sent`, with the channels they went to.
    static std::vector<fake::Sent> Quits(const std::vector<fake::Sent>& sent) {
        return OfType(sent, PKT_QUIT);
    }

    static std::vector<int> Channels(const std::vector<fake::Sent>& sent) {
        std::vector<int> out;
        for (const fake::Sent& s : sent) out.push_back(s.channel);
        return out;
    }

    // One real loop pass, which must not end the loop.
    void LoopPass() {
        PassOutcome outcome = RunLoopPass(state);
        EXPECT_FALSE(outcome.end) << "the loop ended inside a pass, status " << outcome.status;
    }

    uint64_t started_at = 0;
};

TEST_F(Idle, ASilentPlayerIsTimedOutAtTheLimitNotAMillisecondBefore) {
    struct Case {
        int silent;         // slot that stops sending
        int limit;          // seconds
        int32_t delivered;  // tics it delivered before falling silent
    } cases[] = {{0, 1, 0}, {1, 2, 7}, {2, 60, 30}, {3, 3600, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.silent) + ", limit " + std::to_string(c.limit));
        Reset();
        StartWithLimit(4, c.limit);
        fake::AdvanceClock(250);
        Tics(c.silent, 0, c.delivered);  // its last datagram, if any
        uint64_t last_heard = c.delivered > 0 ? fake::Now() : started_at;
        uint64_t due = last_heard + static_cast<uint64_t>(c.limit) * kSecond;

        // A moment before its limit the others deliver, well ahead of it.
        fake::AdvanceClock(due - 1 - fake::Now());
        for (int s = 0; s < 4; ++s)
            if (s != c.silent) Tics(s, 0, c.delivered + 40);
        StdoutCapture quiet(0);
        EXPECT_TRUE(Quits(Pass()).empty());
        EXPECT_EQ(IdleAwaitMilliseconds(state, fake::Now()), 1u);
        EXPECT_EQ(state.slots[c.silent].quit_tic, INT_MAX);
        EXPECT_EQ(state.loop.players_in, 4);
        EXPECT_EQ(quiet.Take(), "");

        fake::AdvanceClock(1);
        StdoutCapture out(0);
        std::vector<fake::Sent> sent = Pass();
        EXPECT_EQ(out.Take(), "Player " + std::to_string(c.silent) + " timed out at tic " +
                                  std::to_string(c.delivered) + " (3 left)\n");
        // Everyone hears the quit its client would have sent, itself included.
        std::vector<fake::Sent> quits = Quits(sent);
        EXPECT_EQ(Channels(quits), (std::vector<int>{0, 1, 2, 3}));
        for (const fake::Sent& q : quits) EXPECT_EQ(q.bytes, QuitFor(c.delivered, c.silent));
        EXPECT_EQ(state.slots[c.silent].quit_tic, c.delivered);
        EXPECT_EQ(state.slots[c.silent].state, PS_PLAYING);
        EXPECT_EQ(state.loop.players_in, 3);
        EXPECT_FALSE(state.loop.exit_requested);
    }
}

TEST_F(Idle, APlayerFarAheadIsNeverIdleWhileTheOthersCatchUp) {
    StartWithLimit(3, 2);
    Tics(0, 0, 200);  // far ahead, then silent for good
    std::map<int, Seen> seen;
    // Slots 1 and 2 hold the game and deliver a tic every 1.9 s: never idle
    // themselves, and for minutes slot 0 waits for them.
    for (int32_t t = 0; t < 199; ++t) {
        fake::AdvanceClock(1900);
        Tics(1, t, t + 1);
        Tics(2, t, t + 1);
        SeenPass(seen);
        ASSERT_TRUE(Quits(last_pass).empty()) << "tic " << t;
    }
    EXPECT_EQ(state.loop.players_in, 3);
    EXPECT_EQ(seen[1].next, 199);  // the game went on all along
    // Once they have caught up, slot 0 holds the game back, and it has not
    // been heard from for far longer than the limit.
    Tics(1, 199, 200);
    Tics(2, 199, 200);
    StdoutCapture out(0);
    std::vector<fake::Sent> sent = Pass();
    EXPECT_EQ(out.Take(), "Player 0 timed out at tic 200 (2 left)\n");
    EXPECT_EQ(Quits(sent).size(), 3u);
}

TEST_F(Idle, AfterATimeOutEveryoneGetsTheSameTicsAndTheGameGoesOn) {
    StartWithLimit(3, 5);
    std::map<int, Seen> seen;
    for (int s = 0; s < 3; ++s) Tics(s, 0, 12);
    SeenPass(seen);
    // Slot 1 falls silent at tic 12; the others go on a second at a time.
    for (int32_t t = 12; t < 40; ++t) {
        fake::AdvanceClock(kSecond);
        Tics(0, t, t + 1);
        Tics(2, t, t + 1);
        SeenPass(seen);
    }
    EXPECT_EQ(state.slots[1].quit_tic, 12);
    EXPECT_EQ(state.loop.players_in, 2);
    // Every client, the one that timed out too, was sent identical groups for
    // every tic, each command the one its player made, slot 1's ending at 12.
    std::map<int, int32_t> quit_at{{0, INT_MAX}, {1, 12}, {2, INT_MAX}};
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(seen[s].next, 40);
        EXPECT_EQ(seen[s].gaps, 0);
        ExpectGenuine(seen[s], quit_at, "after the time-out");
        for (const auto& [t, entries] : seen[s].tics) ASSERT_TRUE(entries == seen[0].tics[t]);
    }
}

TEST_F(Idle, TheLastPlayersTimingOutEndTheGameWithStatusZero) {
    struct Case {
        const char* what;
        bool first_quits;  // slot 1 sends PKT_QUIT first; else both fall silent
        std::string lines;
        size_t quits_sent;
    } cases[] = {
        {"the last one in", true, "Player 0 timed out at tic 6 (0 left)\n", 0},
        // Both hold the game at the same tic: slot 0 goes first, then slot 1,
        // whose departure ends the game and is not relayed.
        {"two at once", false,
         "Player 0 timed out at tic 6 (1 left)\nPlayer 1 timed out at tic 6 (0 left)\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        StartWithLimit(2, 3);
        Tics(0, 0, 6);
        Tics(1, 0, 6);
        Pass();
        if (c.first_quits) Deliver(QuitFor(6, 1), 1);
        fake::AdvanceClock(3 * kSecond);
        StdoutCapture out(0);
        std::vector<fake::Sent> sent = Pass();
        EXPECT_EQ(out.Take(), c.lines);
        EXPECT_EQ(Quits(sent).size(), c.quits_sent);
        EXPECT_TRUE(OfType(sent, PKT_SERVER_TICS).empty());  // the process ends here
        EXPECT_TRUE(state.loop.exit_requested);
        EXPECT_EQ(state.loop.exit_status, 0);
        EXPECT_EQ(state.loop.players_in, 0);
    }
}

TEST_F(Idle, TheLoopEndsTheProcessWithStatusZeroWithoutAnyTraffic) {
    StartWithLimit(1, 10);
    // Real loop passes: with nothing arriving, each wait runs out on the
    // fake clock.
    PassOutcome outcome;
    for (int i = 0; i < 100 && !outcome.end; ++i) outcome = RunLoopPass(state);
    EXPECT_TRUE(outcome.end);
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Idle, WithNoTrafficAtAllTheLoopNoticesAtTheLimit) {
    StartWithLimit(3, 30);
    uint64_t due = fake::Now() + 30 * kSecond;  // slot 2's silence counts from the start
    fake::AdvanceClock(10 * kSecond);
    Tics(0, 0, 50);
    Tics(1, 0, 50);
    Pass();
    StdoutCapture out(0);
    // Real loop passes; each wait with nothing queued runs out on the fake
    // clock. The first must end no later than a second after slot 2's limit.
    for (int i = 0; i < 10 && state.slots[2].quit_tic == INT_MAX; ++i) {
        LoopPass();
        ASSERT_LE(fake::Now(), due + kSecond);
    }
    EXPECT_EQ(state.slots[2].quit_tic, 0);
    EXPECT_GE(fake::Now(), due);
    EXPECT_EQ(out.Take(), "Player 2 timed out at tic 0 (2 left)\n");
}

TEST_F(Idle, WithoutALimitNothingChanges) {
    struct Case {
        const char* what;
        bool in_game;
    } cases[] = {
        {"during the game", true},
        {"before the game", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        if (c.in_game) {
            Start(2);
            Tics(0, 0, 20);  // slot 1 holds the game and never says a word
        } else {
            state.settings.player_count = 3;
            Join(0);
            Join(1);  // the third player never comes
        }
        StdoutCapture out(0);
        // Twelve real passes of two minutes each, and the silent players keep
        // their places. Only the very first pass (it prints the status line)
        // waits two minutes by itself; with nothing for an empty pass to do
        // the others wait with no deadline, and the silence is the test's.
        for (int i = 0; i < 12; ++i) {
            bool first = state.loop.status_counter == 0;
            if (!first) fake::AdvanceClock(kAwaitMilliseconds);
            LoopPass();
            ASSERT_EQ(fake::LastAwaitMilliseconds(), first ? kAwaitMilliseconds : kAwaitNoDeadline)
                << "pass " << i;
        }
        EXPECT_EQ(fake::Now(), fake::kClockStart + 12 * uint64_t{kAwaitMilliseconds});
        EXPECT_EQ(out.Take().find("timed out"), std::string::npos);
        EXPECT_TRUE(Quits(fake::TakeSent()).empty());
        for (int s = 0; s < 2; ++s) {
            EXPECT_NE(state.slots[s].state, PS_FREE);
            if (c.in_game) {
                EXPECT_EQ(state.slots[s].quit_tic, INT_MAX);
            }
        }
    }
}

// Without a limit the wait has a deadline only while a pass that received
// nothing would still do something (print or send); otherwise it waits for
// the next datagram with no timer. Each case runs that empty pass for real.
TEST_F(Idle, WithoutALimitTheWaitHasADeadlineOnlyWhenAnEmptyPassActs) {
    enum class Setup { kFresh, kLobby, kAllSent, kTicsLeftOver };
    struct Case {
        const char* what;
        Setup setup;
        int verbosity;
        bool deadline;  // and the empty pass prints or sends something
    } cases[] = {
        {"the first pass prints the status line", Setup::kFresh, 0, true},
        {"a player waiting in the lobby", Setup::kLobby, 3, false},
        {"a game with every tic sent", Setup::kAllSent, 1, false},
        {"the same at -v -v, which prints the send phase's line", Setup::kAllSent, 2, true},
        {"a game with tics left for another packet", Setup::kTicsLeftOver, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        switch (c.setup) {
            case Setup::kFresh: break;
            case Setup::kLobby:
                Join(0);
                Pass();
                break;
            case Setup::kAllSent:
                Start(2);
                Tics(0, 0, 5);
                Tics(1, 0, 5);
                Pass();
                break;
            case Setup::kTicsLeftOver:
                Start(2);
                Tics(0, 0, 2 * kMaxTicsPerPacket + 10);
                Tics(1, 0, 2 * kMaxTicsPerPacket + 10);
                ASSERT_FALSE(OfType(Pass(), PKT_SERVER_TICS).empty());
                break;
        }
        StdoutCapture out(c.verbosity);
        testing::internal::CaptureStderr();
        uint32_t wait = LoopAwaitMilliseconds(state);
        LoopPass();  // nothing queued
        std::string errors = testing::internal::GetCapturedStderr();
        std::string printed = out.Take();
        std::vector<fake::Sent> sent = fake::TakeSent();
        EXPECT_EQ(wait, c.deadline ? kAwaitMilliseconds : kAwaitNoDeadline);
        EXPECT_EQ(fake::LastAwaitMilliseconds(), wait);
        EXPECT_EQ(!sent.empty() || !printed.empty() || !errors.empty(), c.deadline)
            << sent.size() << " sent; printed: " << printed << errors;
    }
}

TEST_F(Idle, ASilentSlotInTheLobbyIsFreedAtTheLimitLikeItsOwnPullOut) {
    // Slot 0 keeps talking; slot 1 joined and fell silent, whatever it had
    // reached: connected, ready, or confirmed inside a window.
    for (PlayerState reached : {PS_CONNECTED, PS_READY, PS_CONFIRMED}) {
        SCOPED_TRACE(SlotLetter(reached));
        Reset();
        state.settings.idle_limit_seconds = 60;
        state.settings.player_count = 3;
        Join(0);
        fake::AdvanceClock(5 * kSecond);
        Join(1);
        uint64_t joined_at = fake::Now();
        if (reached != PS_CONNECTED) {
            Deliver(GoPacket(0), 0);
            Deliver(GoPacket(1), 1);
        }
        if (reached == PS_CONFIRMED) {
            Join(2);
            Deliver(GoPacket(2), 2);
            Pass();  // all three ready: the window opens
            Deliver(GoPacket(1), 1);
            Pass();
            ASSERT_EQ(state.slots[1].state, PS_CONFIRMED);
            ASSERT_EQ(state.loop.players_in, 1);
        }
        fake::TakeSent();
        StdoutCapture out(0);
        // Slot 0 (and 2) talk every second; slot 1 is silent.
        while (fake::Now() + kSecond < joined_at + 60 * kSecond) {
            fake::AdvanceClock(kSecond);
            Deliver(ClientTicsPacket(0, 0, {}), 0);
            if (reached == PS_CONFIRMED) Deliver(ClientTicsPacket(0, 2, {}), 2);
            Pass();
            ASSERT_NE(state.slots[1].state, PS_FREE) << "freed before the limit";
        }
        // The wait the loop asks for ends exactly when slot 1's limit is up.
        LoopPass();
        EXPECT_EQ(fake::Now(), joined_at + 60 * kSecond);
        std::string text = out.Take();
        EXPECT_EQ(CountOf(text, "Player 1 timed out before the game\n"), 1);
        EXPECT_EQ(state.slots[1].state, PS_FREE);
        EXPECT_EQ(state.slots[0].state, reached == PS_CONNECTED ? PS_CONNECTED : PS_READY);
        EXPECT_EQ(state.loop.players_in, 0);
        // Relayed to the others as the pull-out is; the freed slot hears nothing.
        std::vector<fake::Sent> quits = Quits(fake::TakeSent());
        std::vector<int> expected_channels = {state.slots[0].channel};
        if (reached == PS_CONFIRMED) expected_channels.push_back(state.slots[2].channel);
        EXPECT_EQ(Channels(quits), expected_channels);
        for (const fake::Sent& q : quits) EXPECT_EQ(q.bytes, QuitFor(0, 1));
        // The slot can be joined again at once.
        EXPECT_EQ(Join(7), 1);
    }
}

TEST_F(Idle, FourForgedJoinsAreFreedAndTwoHonestPlayersThenPlay) {
    state.settings.idle_limit_seconds = 60;
    state.settings.player_count = 2;
    // Forged joins from addresses nobody answers from take both slots.
    EXPECT_EQ(Join(40), 0);
    EXPECT_EQ(Join(41), 1);
    EXPECT_EQ(Join(42), -1);
    EXPECT_EQ(Join(43), -1);
    StdoutCapture out(0);
    LoopPass();  // nobody talks: the wait runs to the limit
    EXPECT_EQ(fake::LastAwaitMilliseconds(), 60 * kSecond);
    std::string text = out.Take();
    EXPECT_EQ(CountOf(text, "timed out before the game"), 2);
    EXPECT_EQ(state.slots[0].state, PS_FREE);
    EXPECT_EQ(state.slots[1].state, PS_FREE);
    // Two honest players join and start.
    EXPECT_EQ(Join(0), 0);
    EXPECT_EQ(Join(1), 1);
    ReadyAndConfirm(2);
    EXPECT_TRUE(state.loop.in_game);
}

TEST_F(Idle, TalkingInTheLobbyOneMillisecondBeforeTheLimitKeepsTheSlot) {
    state.settings.idle_limit_seconds = 2;
    Join(0);
    for (int i = 0; i < 10; ++i) {
        fake::AdvanceClock(2 * kSecond - 1);
        Deliver(JoinPacket(), 0);  // the keep-alive a waiting client sends
        Pass();
        ASSERT_EQ(state.slots[0].state, PS_CONNECTED) << "round " << i;
    }
    fake::AdvanceClock(2 * kSecond - 1);
    Pass();
    EXPECT_EQ(state.slots[0].state, PS_CONNECTED);
    fake::AdvanceClock(1);
    Pass();
    EXPECT_EQ(state.slots[0].state, PS_FREE);
}

TEST_F(Idle, AnyGoodDatagramOnTheChannelCountsAsHeard) {
    struct Case {
        const char* what;
        Bytes packet;
        int sender;
        bool heard;
    } cases[] = {
        {"misc", MiscPacket(1, {1, 2}), 1, true},
        {"resend request", ResendPacket(0, 1), 1, true},
        {"old tics", ClientTicsPacket(0, 1, {}), 1, true},
        {"naming another slot", MiscPacket(0), 1, true},
        {"unknown type", MakePacket(99, 0), 1, true},
        {"one byte", Seal({0}), 1, true},
        {"join during the game", JoinPacket(), 1, true},
        {"bad checksum",
         [] {
             Bytes p = MiscPacket(1);
             p[0] ^= 1;
             return p;
         }(),
         1, false},
        {"from another address", MiscPacket(1), 7, false},
        {"from the other player", MiscPacket(0), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        StartWithLimit(2, 2);
        Tics(0, 0, 30);  // slot 1 holds the game from the start
        fake::AdvanceClock(1500);
        Deliver(c.packet, c.sender);
        fake::AdvanceClock(500);
        StdoutCapture out(0);
        Pass();  // two seconds since the start
        EXPECT_EQ(state.slots[1].quit_tic == INT_MAX, c.heard);
        if (c.heard) {
            fake::AdvanceClock(1499);
            Pass();
            EXPECT_EQ(state.slots[1].quit_tic, INT_MAX);
            fake::AdvanceClock(1);
            Pass();  // two seconds since the datagram
            EXPECT_EQ(state.slots[1].quit_tic, 0);
        }
        EXPECT_EQ(CountOf(out.Take(), "Player 1 timed out at tic 0 (1 left)\n"), 1);
    }
}

TEST_F(Idle, SilenceBeforeTheGameDoesNotCount) {
    state.settings.idle_limit_seconds = 5;
    state.settings.player_count = 2;
    Join(0);
    Join(1);
    Deliver(GoPacket(0), 0);
    Deliver(GoPacket(1), 1);
    Pass();
    fake::AdvanceClock(3600 * kSecond);  // a long wait for the confirmations
    Deliver(GoPacket(0), 0);             // slot 0's last datagram
    fake::AdvanceClock(10 * kSecond);
    Deliver(GoPacket(1), 1);
    Pass();
    ASSERT_TRUE(state.loop.in_game);
    // Slot 0's silence counts from the start of the game, not from its GO.
    EXPECT_EQ(IdleAwaitMilliseconds(state, fake::Now()), 5 * kSecond);
    fake::AdvanceClock(2 * kSecond);
    Tics(1, 0, 3);
    fake::AdvanceClock(3 * kSecond - 1);
    Pass();
    EXPECT_EQ(state.loop.players_in, 2);
    fake::AdvanceClock(1);
    StdoutCapture out(0);
    Pass();
    EXPECT_EQ(out.Take(), "Player 0 timed out at tic 0 (1 left)\n");
    EXPECT_EQ(state.loop.players_in, 1);
}

TEST_F(Idle, TheWaitEndsWhenTheFirstPlayerHoldingTheGameCouldBeIdle) {
    StartWithLimit(4, 10);
    EXPECT_EQ(IdleAwaitMilliseconds(state, fake::Now()), 10 * kSecond);
    fake::AdvanceClock(4 * kSecond);
    Tics(0, 0, 3);
    Tics(1, 0, 3);
    Tics(2, 0, 9);
    fake::AdvanceClock(kSecond);
    Tics(3, 0, 3);
    // Slots 0, 1 and 3 hold the game at tic 3; 0 and 1 were heard 4 s in,
    // 3 at 5 s; slot 2 is ahead and does not count.
    EXPECT_EQ(IdleAwaitMilliseconds(state, fake::Now()), 9 * kSecond);
    fake::AdvanceClock(9 * kSecond - 1);
    EXPECT_EQ(IdleAwaitMilliseconds(state, fake::Now()), 1u);
    // Overdue players are timed out by the pass, so the wait never comes
    // back as 0 after one.
    fake::AdvanceClock(1);
    EXPECT_EQ(IdleAwaitMilliseconds(state, fake::Now()), 0u);
    StdoutCapture out(0);
    Pass();
    EXPECT_EQ(out.Take(),
              "Player 0 timed out at tic 3 (3 left)\nPlayer 1 timed out at tic 3 (2 left)\n");
    EXPECT_EQ(IdleAwaitMilliseconds(state, fake::Now()), kSecond);  // slot 3
}

TEST_F(Idle, ATimedOutPlayerIsOneThatHasLeft) {
    StartWithLimit(2, 1);
    Tics(1, 0, 4);
    fake::AdvanceClock(500);
    Tics(0, 0, 10);
    fake::AdvanceClock(500);
    StdoutCapture out(1);
    std::map<int, Seen> seen;
    SeenPass(seen);
    ASSERT_EQ(state.slots[1].quit_tic, 4) << out.Take();

    // It comes back: its quit is relayed and changes nothing, its tics from
    // its quit tic on are never relayed, and it is not timed out again.
    Bytes quit = QuitFor(9, 1);
    std::vector<fake::Sent> sent = Deliver(quit, 1);
    EXPECT_EQ(Channels(sent), (std::vector<int>{0, 1}));
    for (const fake::Sent& s : sent) EXPECT_EQ(s.bytes, quit);
    Tics(1, 4, 20);
    Tics(0, 10, 20);
    SeenPass(seen);
    // Slot 0, the one still in, goes on, heard from a little more often
    // than its limit.
    for (int32_t t = 20; t < 30; ++t) {
        fake::AdvanceClock(900);
        Tics(0, t, t + 1);
        SeenPass(seen);
    }
    EXPECT_EQ(state.slots[1].quit_tic, 4);
    EXPECT_EQ(state.loop.players_in, 1);
    EXPECT_FALSE(state.loop.exit_requested);
    ExpectGenuine(seen[0], {{0, INT_MAX}, {1, 4}}, "slot 0");
    EXPECT_EQ(seen[0].next, 30);
    std::string text = out.Take();
    EXPECT_EQ(CountOf(text, "Player 1 timed out"), 1);
    EXPECT_EQ(CountOf(text, " quits at "), 0);
}

}  // namespace
