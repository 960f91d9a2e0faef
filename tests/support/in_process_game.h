// Whole games in process: a started game whose players deliver commands,
// passes whose tic packets are taken apart per slot, and what each client
// has been sent, checked against the commands its players made.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "tests/support/in_process.h"

// What one client has been sent: the first copy of every tic, in order, and
// how later copies compared with it.
struct Seen {
    std::map<int32_t, std::vector<ServerTicEntry>> tics;
    int32_t next = 0;    // first tic not yet received in order
    int gaps = 0;        // packets that began after `next`
    int mismatches = 0;  // later copies that differed from the first

    void Take(const ServerTics& packet) {
        if (packet.first_tic > next) {
            ++gaps;
            return;
        }
        for (size_t k = 0; k < packet.tics.size(); ++k) {
            int32_t t = packet.first_tic + static_cast<int32_t>(k);
            auto [it, fresh] = tics.emplace(t, packet.tics[k]);
            if (!fresh && it->second != packet.tics[k]) ++mismatches;
            if (t == next) ++next;
        }
    }
};

class InProcessGame : public InProcessServer {
public:
    explicit InProcessGame(uint8_t fill = 0) : InProcessServer(fill) {}

    // Starts a game of `players` (senders and slots 0 .. players-1).
    void Start(int players, int extra = 0) {
        state.settings.player_count = players;
        state.settings.extra_tics = extra;
        StartGame(players);
        ASSERT_TRUE(state.loop.in_game);
        fake::TakeSent();
    }

    // Slot s delivers its commands for tics [first, end), at most 255 a
    // packet. Returns what the server answered.
    std::vector<fake::Sent> Tics(int s, int64_t first, int64_t end,
                                 TicCommand (*make)(int, int32_t) = CommandFor) {
        std::vector<fake::Sent> answers;
        for (int64_t from = first; from < end; from += 255) {
            std::vector<TicCommand> commands;
            for (int64_t t = from; t < end && t < from + 255; ++t)
                commands.push_back(make(s, static_cast<int32_t>(t)));
            for (fake::Sent& a : Deliver(ClientTicsPacket(static_cast<int32_t>(from),
                                                          static_cast<uint8_t>(s), commands),
                                         s))
                answers.push_back(std::move(a));
        }
        return answers;
    }

    // Slot s delivers up to (not including) tic `end`, from what it has
    // delivered so far.
    void TicsUpTo(int s, int64_t end) { Tics(s, state.relay[s].next_expected, end); }

    // Ends a pass; returns the tic packets it sent to each slot.
    std::map<int, std::vector<ServerTics>> SendPass() {
        last_pass = Pass();
        std::map<int, std::vector<ServerTics>> out;
        for (const fake::Sent& sent : last_pass) {
            if (TypeOf(sent.bytes) != PKT_SERVER_TICS) continue;
            std::optional<ServerTics> tics = ParseServerTics(sent.bytes);
            EXPECT_TRUE(tics && tics->length == sent.bytes.size());
            if (!tics) continue;
            for (int s = 0; s < kMaxSlots; ++s)
                if (state.slots[s].state != PS_FREE && state.slots[s].channel == sent.channel)
                    out[s].push_back(*tics);
        }
        return out;
    }

    // A pass whose packets are fed to `seen` per slot.
    void SeenPass(std::map<int, Seen>& seen) {
        for (auto& [s, packets] : SendPass())
            for (const ServerTics& p : packets) seen[s].Take(p);
    }

    ServerTics OnlyPacketTo(int s) {
        std::map<int, std::vector<ServerTics>> sent = SendPass();
        EXPECT_EQ(sent[s].size(), 1u) << "to slot " << s;
        return sent[s].empty() ? ServerTics{} : sent[s][0];
    }

    std::vector<fake::Sent> last_pass;
};

// Every entry is its player's own command, CommandFor(slot, tic), and the
// groups hold exactly `players` for tics below `quit_at` of each.
inline void ExpectGenuine(const Seen& seen, const std::map<int, int32_t>& quit_at,
                          const char* what) {
    EXPECT_EQ(seen.mismatches, 0) << what;
    for (const auto& [t, entries] : seen.tics) {
        std::vector<int> expected;
        for (const auto& [s, q] : quit_at)
            if (t < q) expected.push_back(s);
        ASSERT_EQ(entries.size(), expected.size()) << what << " tic " << t;
        for (size_t k = 0; k < entries.size(); ++k) {
            EXPECT_EQ(entries[k].slot, expected[k]) << what << " tic " << t;
            EXPECT_EQ(entries[k].command, CommandFor(entries[k].slot, t)) << what << " tic " << t;
        }
    }
}
