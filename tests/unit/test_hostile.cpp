// Hostile datagrams, in process: every handler fed truncated packets, slot
// bytes 4 and 255, another client's slot, a never-joined slot, an unbound
// sender, extreme tics and counts, unterminated wad names, type bytes the
// server has no handler for, and datagrams of 10000 bytes and more. Each
// case is played before the game and during it; a packet that must be
// ignored sends nothing and changes nothing, one with a defined answer gets
// exactly that, and every case must leave a server that still plays a whole
// game in lockstep. Each case also runs twice, with the receive buffer past
// the received bytes zeroed and then filled with 0xFF: both runs must send
// the same datagrams and end in the same state, so no handler reads bytes
// that did not arrive.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/in_process.h"

namespace {

// Simulated senders: 0 and 1 are the players (slots 0 and 1), 2 joined slot
// 3 without taking part, 5 never joined (asks for wads), 6 never joined.
constexpr int kPlayer0 = 0;
constexpr int kPlayer1 = 1;
constexpr int kBystander = 2;
constexpr int kStranger = 5;
constexpr int kUnbound = 6;

enum class Phase { BeforeGame, InGame };

// Everything a packet could change.
struct Snapshot {
    struct Slot {
        int state, channel;
        int32_t join_tic, quit_tic;
        bool operator==(const Slot&) const = default;
    };
    struct Relay {
        int32_t next_expected, next_to_send, backoff_debt;
        std::vector<std::pair<int32_t, TicCommand>> history;
        bool operator==(const Relay&) const = default;
    };
    std::vector<Slot> slots;
    std::vector<Relay> relay;
    bool in_game, exit_requested;
    int players_in, confirm_countdown;
    int32_t highest_low;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const ServerState& s) {
    Snapshot out;
    for (const PlayerSlot& p : s.slots)
        out.slots.push_back({p.state, p.channel, p.join_tic, p.quit_tic});
    for (const TicRelay& r : s.relay) {
        Snapshot::Relay rr{r.next_expected, r.next_to_send, r.backoff_debt, {}};
        for (const HistoryEntry& e : r.history) rr.history.emplace_back(e.tic, e.command);
        out.relay.push_back(std::move(rr));
    }
    out.in_game = s.loop.in_game;
    out.exit_requested = s.loop.exit_requested;
    out.players_in = s.loop.players_in;
    out.confirm_countdown = s.loop.confirm_countdown;
    out.highest_low = s.loop.highest_low;
    return out;
}

std::vector<TicCommand> Commands(int slot, int32_t first, int n) {
    std::vector<TicCommand> out;
    for (int k = 0; k < n; ++k) out.push_back(CommandFor(slot, first + k));
    return out;
}

// A two-player server with a bystander in slot 3, driven datagram by
// datagram; the receive buffer past the received bytes holds `fill`.
class Server : public InProcessServer {
public:
    // `prelude` runs on the fresh server before the players join.
    Server(Phase phase, uint8_t fill, const std::function<void(Server&)>& prelude = {})
        : InProcessServer(fill) {
        state.settings.wads.push_back({"maps.wad", std::string("mirror/maps.zip")});
        state.settings.wads.push_back({"extra.wad", std::nullopt});
        if (prelude) prelude(*this);
        Deliver(JoinPacket(0), kPlayer0);
        Deliver(JoinPacket(1), kPlayer1);
        // A bystander beyond the player count, a slot no join is given any
        // more: the handlers must stay safe with one all the same.
        state.settings.player_count = kMaxSlots;
        Deliver(JoinPacket(3), kBystander);
        state.settings.player_count = 2;
        Deliver(GoPacket(0), kPlayer0);  // slot 0 ready, slot 1 still connected
        Pass();
        if (phase == Phase::InGame) {
            FinishHandshake();
            Deliver(ClientTicsPacket(0, 0, Commands(0, 0, 20)), kPlayer0);
            Deliver(ClientTicsPacket(0, 1, Commands(1, 0, 20)), kPlayer1);
            Pass();
            Deliver(ClientTicsPacket(20, 0, Commands(0, 20, 5)), kPlayer0);  // slot 0 runs ahead
            Pass();
        }
        fake::TakeSent();
    }

    // Slot 1 says ready (slot 0 is already), then both confirm.
    void FinishHandshake() {
        Deliver(GoPacket(1), kPlayer1);
        Pass();  // both ready: the window opens
        Deliver(GoPacket(0), kPlayer0);
        Deliver(GoPacket(1), kPlayer1);
        Pass();
        ASSERT_TRUE(state.loop.in_game);
    }
};

// Plays the rest of a game: both players send their commands up to tic
// `last` and quit there. Returns an empty string when every tic 0..last-1
// reached both players with exactly both players' own commands, every copy
// of a tic alike, and the last quit ended the server with status 0; else
// what went wrong.
std::string PlaysToTheEnd(Server& server, int32_t last = 200) {
    if (!server.state.loop.in_game) server.FinishHandshake();
    if (!server.state.loop.in_game) return "the game did not start";
    const int players[2] = {kPlayer0, kPlayer1};
    int channel[2] = {server.state.slots[0].channel, server.state.slots[1].channel};
    int32_t next_to_send[2] = {0, 0};
    std::map<int32_t, std::vector<ServerTicEntry>> got[2];
    auto take = [&](const std::vector<fake::Sent>& sent, int c) -> std::string {
        for (const fake::Sent& s : sent) {
            if (TypeOf(s.bytes) == PKT_RESEND && s.channel == channel[c])
                next_to_send[c] = TicOf(s.bytes);
            if (TypeOf(s.bytes) != PKT_SERVER_TICS) continue;
            std::optional<ServerTics> tics = ParseServerTics(s.bytes);
            if (!tics) return "a malformed PKT_SERVER_TICS";
            for (int p = 0; p < 2; ++p) {
                if (s.channel != channel[p]) continue;
                for (size_t i = 0; i < tics->tics.size(); ++i) {
                    int32_t t = tics->first_tic + static_cast<int32_t>(i);
                    auto [it, fresh] = got[p].emplace(t, tics->tics[i]);
                    if (it->second != tics->tics[i])
                        return "two copies of tic " + std::to_string(t) + " differ";
                }
            }
        }
        return "";
    };
    // A real client asks again from what it has when the tics stop coming.
    for (int c = 0; c < 2; ++c) {
        int32_t have = 0;
        while (got[c].count(have)) ++have;
        if (auto e =
                take(server.Deliver(ResendPacket(have, static_cast<uint8_t>(c)), players[c]), c);
            !e.empty())
            return e;
    }
    auto done = [&] {
        for (int c = 0; c < 2; ++c)
            for (int32_t t = 0; t < last; ++t)
                if (!got[c].count(t)) return false;
        return true;
    };
    for (int step = 0; step < 2000 && !done(); ++step) {
        for (int c = 0; c < 2; ++c) {
            int n = std::min<int32_t>(8, last - next_to_send[c]);
            if (n <= 0) continue;
            std::string e =
                take(server.Deliver(ClientTicsPacket(next_to_send[c], static_cast<uint8_t>(c),
                                                     Commands(c, next_to_send[c], n)),
                                    players[c]),
                     c);
            if (!e.empty()) return e;
            next_to_send[c] += n;
        }
        std::vector<fake::Sent> sent = server.Pass();
        for (int c = 0; c < 2; ++c)
            if (auto e = take(sent, c); !e.empty()) return e;
        // Nothing new for a client that was rewound past the end: ask again.
        for (int c = 0; c < 2; ++c) {
            int32_t have = 0;
            while (got[c].count(have)) ++have;
            if (have < last && next_to_send[c] >= last)
                take(server.Deliver(ResendPacket(have, static_cast<uint8_t>(c)), players[c]), c);
        }
    }
    for (int c = 0; c < 2; ++c) {
        for (int32_t t = 0; t < last; ++t) {
            auto it = got[c].find(t);
            if (it == got[c].end())
                return "tic " + std::to_string(t) + " never reached slot " + std::to_string(c);
            const std::vector<ServerTicEntry> both{{0, CommandFor(0, t)}, {1, CommandFor(1, t)}};
            if (it->second != both)
                return "tic " + std::to_string(t) + " carried the wrong commands to slot " +
                       std::to_string(c);
        }
    }
    server.Deliver(QuitPacket(last, 0), kPlayer0);
    server.Deliver(QuitPacket(last, 1), kPlayer1);
    if (!server.state.loop.exit_requested || server.state.loop.exit_status != 0)
        return "the last quit did not end the server with status 0";
    return "";
}

Bytes Sized(uint8_t type, int32_t tic, Bytes body, size_t total) {
    Bytes p = MakePacket(type, tic, body);
    p.resize(total, 0x11);
    return Seal(std::move(p));
}

// The packet padded (or cut) to `total` bytes and sealed again.
Bytes Resized(Bytes p, size_t total, uint8_t pad = 0x33) {
    p.resize(total, pad);
    return Seal(std::move(p));
}

// A datagram longer than the receive buffer whose checksum fits its first
// 10000 bytes: no packet is that long, so it is dropped whole.
Bytes OverlongPassingAtCapacity(Bytes body) {
    Bytes p = MakePacket(PKT_MISC, 0, body);
    p.resize(kMaxPacketLength, 0x22);
    p = Seal(std::move(p));
    p.resize(12000, 0x01);
    return p;
}

enum class Expect {
    Nothing,         // no datagram sent, no state changed
    ResendToSender,  // an 8-byte PKT_RESEND with the sender's next expected tic
    WadReply,        // a PKT_WAD to the sender, of `length` bytes
    RelayedToAll,    // `length` bytes to every slot that is not free
    MayChange,       // the client acts on its own slot; only the game must survive
};

struct Case {
    std::string what;
    Bytes packet;
    int sender;
    Expect expect;
    size_t length = 0;
    bool before = true;  // played before the game
    bool during = true;  // and during it
};

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        // Truncated: each handler's fields cut short.
        {"a 1-byte datagram", Seal({0x00}), kPlayer0, Expect::Nothing},
        {"join without its slot", MakePacket(PKT_JOIN, 0, {0xff}), kStranger, Expect::Nothing},
        {"go without its slot", MakePacket(PKT_GO, 0), kPlayer1, Expect::Nothing},
        {"tics without a slot", MakePacket(PKT_CLIENT_TICS, 0, {1}), kPlayer1, Expect::Nothing},
        {"tics with fewer commands than counted",
         Resized(ClientTicsPacket(25, 0, Commands(0, 25, 3)), 10 + 2 * 8), kPlayer0,
         Expect::Nothing},
        {"tics with one byte of a command missing",
         Resized(ClientTicsPacket(25, 0, Commands(0, 25, 1)), 10 + 7), kPlayer0, Expect::Nothing},
        {"tics counting 255 with none", MakePacket(PKT_CLIENT_TICS, 25, {255, 0}), kPlayer0,
         Expect::Nothing},
        {"resend without a slot", MakePacket(PKT_RESEND, 0), kPlayer0, Expect::Nothing},
        {"misc without a slot", MakePacket(PKT_MISC, 0, {0}), kPlayer0, Expect::Nothing},
        {"quit without a slot", MakePacket(PKT_QUIT, 0), kPlayer0, Expect::Nothing},
        {"wad request without a slot", MakePacket(PKT_WAD, 0), kStranger, Expect::Nothing},

        // Type bytes with no handler: only the message.
        {"type 1 (setup)", MakePacket(PKT_SETUP, 0, Bytes(80)), kPlayer0, Expect::Nothing},
        {"type 4 (server tics)", MakePacket(PKT_SERVER_TICS, 0, {1, 0}), kPlayer0, Expect::Nothing},
        {"type 8 (shutdown)", MakePacket(PKT_SHUTDOWN, 0), kPlayer0, Expect::Nothing},
        {"type 10 (backoff)", MakePacket(PKT_BACKOFF, 0), kPlayer0, Expect::Nothing},
        {"type 11", MakePacket(11, 0, {0, 0}), kPlayer0, Expect::Nothing},
        {"type 255", MakePacket(255, INT_MIN, {0, 0}), kUnbound, Expect::Nothing},

        // Another client's slot, a never-joined slot, an unbound sender.
        {"go naming another client's slot", GoPacket(1), kPlayer0, Expect::Nothing},
        {"tics naming another client's slot", ClientTicsPacket(20, 1, Commands(1, 20, 3)), kPlayer0,
         Expect::Nothing},
        {"resend naming another client's slot", ResendPacket(0, 1), kPlayer0, Expect::Nothing},
        {"misc naming another client's slot", MiscPacket(1), kPlayer0, Expect::Nothing},
        {"quit naming another client's slot", QuitPacket(5, 1), kPlayer0, Expect::Nothing},
        {"go naming a never-joined slot", GoPacket(2), kPlayer0, Expect::Nothing},
        {"tics naming a never-joined slot", ClientTicsPacket(0, 2, Commands(2, 0, 4)), kPlayer0,
         Expect::Nothing},
        {"resend naming a never-joined slot", ResendPacket(0, 2), kPlayer0, Expect::Nothing},
        {"misc naming a never-joined slot", MiscPacket(2), kPlayer0, Expect::Nothing},
        {"go from an unbound sender", GoPacket(0), kUnbound, Expect::Nothing},
        {"tics from an unbound sender", ClientTicsPacket(25, 0, Commands(0, 25, 3)), kUnbound,
         Expect::Nothing},
        {"resend from an unbound sender", ResendPacket(0, 0), kUnbound, Expect::Nothing},
        {"misc from an unbound sender", MiscPacket(0), kUnbound, Expect::Nothing},
        {"quit from an unbound sender", QuitPacket(5, 0), kUnbound, Expect::Nothing},

        // Extreme tics and counts on the sender's own slot.
        {"tics at tic -1", ClientTicsPacket(-1, 0, {TicCommand{}}), kPlayer0, Expect::Nothing},
        {"255 tics from INT_MIN", ClientTicsPacket(INT_MIN, 0, std::vector<TicCommand>(255)),
         kPlayer0, Expect::Nothing},
        {"tics at INT_MAX", ClientTicsPacket(INT_MAX, 0, {TicCommand{}}), kPlayer0,
         Expect::ResendToSender},
        {"255 tics from INT_MAX - 1",
         ClientTicsPacket(INT_MAX - 1, 1, std::vector<TicCommand>(255)), kPlayer1,
         Expect::ResendToSender},
        {"255 tics in a 10000-byte datagram",
         Resized(ClientTicsPacket(25, 0, Commands(0, 25, 255)), kMaxPacketLength), kPlayer0,
         Expect::MayChange},
        {"resend from INT_MAX", ResendPacket(INT_MAX, 0), kPlayer0, Expect::MayChange},
        {"resend from INT_MIN", ResendPacket(INT_MIN, 0), kPlayer0, Expect::MayChange},
        {"resend from -1", ResendPacket(-1, 1), kPlayer1, Expect::MayChange},

        // Slot bytes 4 and 255.
        {"join asking for slot 4 of a full game", JoinPacket(4), kStranger, Expect::Nothing},
        {"join asking for slot 255 of a full game", JoinPacket(255), kStranger, Expect::Nothing},
        {"go naming slot 4", GoPacket(4), kPlayer1, Expect::Nothing},
        {"go naming slot 255", GoPacket(255), kPlayer1, Expect::Nothing},
        {"tics naming slot 4", ClientTicsPacket(25, 4, Commands(0, 25, 2)), kPlayer0,
         Expect::Nothing},
        {"tics naming slot 255", ClientTicsPacket(25, 255, Commands(0, 25, 2)), kPlayer0,
         Expect::Nothing},
        {"resend naming slot 4", ResendPacket(0, 4), kPlayer0, Expect::Nothing},
        {"resend naming slot 255", ResendPacket(0, 255), kPlayer0, Expect::Nothing},
        {"misc naming slot 4", MiscPacket(4), kPlayer0, Expect::Nothing},
        {"misc naming slot 255", MiscPacket(255), kPlayer0, Expect::Nothing},
        {"quit naming slot 4", QuitPacket(0, 4), kPlayer0, Expect::Nothing},
        {"quit naming slot 255", QuitPacket(0, 255), kPlayer0, Expect::Nothing},
        {"wad request naming slot 4", WadRequestPacket(4, "maps.wad"), kStranger, Expect::Nothing},
        {"wad request naming slot 255", WadRequestPacket(255, "maps.wad"), kStranger,
         Expect::Nothing},
        {"wad request naming a slot in use", WadRequestPacket(0, "maps.wad"), kStranger,
         Expect::Nothing},

        // Wad names without their zero byte.
        {"unterminated wad name", Resized(WadRequestPacket(2, "maps.wad"), 9 + 8), kStranger,
         Expect::WadReply, 8 + 9 + 16},
        {"unterminated 10000-byte wad name", Sized(PKT_WAD, 0, {2, 'x'}, kMaxPacketLength),
         kStranger, Expect::WadReply, 9},

        // 10000 bytes and more.
        {"10000-byte misc", Sized(PKT_MISC, 0, {0, 0}, kMaxPacketLength), kPlayer0,
         Expect::RelayedToAll, kMaxPacketLength},
        {"12000-byte misc whose first 10000 bytes would pass", OverlongPassingAtCapacity({0, 0}),
         kPlayer0, Expect::Nothing},
        {"12000-byte misc whose checksum covers all of it", Sized(PKT_MISC, 0, {0, 0}, 12000),
         kPlayer0, Expect::Nothing},
        {"10000-byte join into a full game", Sized(PKT_JOIN, 0, {0xff, 0xff}, kMaxPacketLength),
         kStranger, Expect::Nothing},
        {"10000-byte go", Sized(PKT_GO, 0, {4}, kMaxPacketLength), kPlayer1, Expect::Nothing},
    };
    return cases;
}

std::string Describe(const Case& c, Phase phase) {
    return c.what + (phase == Phase::BeforeGame ? ", before the game" : ", during the game");
}

void CheckAnswer(const Case& c, Phase phase, const Server& server, const Snapshot& before,
                 const std::vector<fake::Sent>& sent) {
    SCOPED_TRACE(Describe(c, phase));
    Snapshot after = Take(server.state);
    for (const fake::Sent& s : sent) EXPECT_TRUE(ChecksumOk(s.bytes));
    switch (c.expect) {
        case Expect::Nothing:
            EXPECT_TRUE(sent.empty()) << sent.size() << " datagrams sent, the first of type "
                                      << int(TypeOf(sent[0].bytes));
            EXPECT_TRUE(after == before) << "the state changed";
            break;
        case Expect::ResendToSender:
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].bytes.size(), kHeaderLength);
            EXPECT_EQ(TypeOf(sent[0].bytes), PKT_RESEND);
            EXPECT_EQ(sent[0].to.port, fake::Address(c.sender).port);
            EXPECT_EQ(TicOf(sent[0].bytes),
                      server.state.relay[c.sender == kPlayer0 ? 0 : 1].next_expected);
            EXPECT_TRUE(after == before) << "the state changed";
            break;
        case Expect::WadReply:
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(TypeOf(sent[0].bytes), PKT_WAD);
            EXPECT_EQ(sent[0].bytes.size(), c.length);
            EXPECT_EQ(sent[0].to.port, fake::Address(c.sender).port);
            EXPECT_TRUE(after == before) << "the state changed";
            break;
        case Expect::RelayedToAll:
            ASSERT_EQ(sent.size(), 3u);  // slots 0, 1 and the bystander in 3
            for (const fake::Sent& s : sent) {
                EXPECT_EQ(s.bytes.size(), c.length);
                EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), c.packet.begin()));
            }
            EXPECT_TRUE(after == before) << "the state changed";
            break;
        case Expect::MayChange:
            for (const Snapshot::Slot& s : after.slots) EXPECT_GE(s.channel, 0);
            break;
    }
}

TEST(Hostile, EveryHandlerShrugsOffHostilePacketsAndTheGamePlaysOn) {
    for (const Case& c : Cases()) {
        for (Phase phase : {Phase::BeforeGame, Phase::InGame}) {
            if (phase == Phase::BeforeGame ? !c.before : !c.during) continue;
            Server zeroed(phase, 0x00);
            Snapshot before = Take(zeroed.state);
            std::vector<fake::Sent> sent = zeroed.Deliver(c.packet, c.sender);
            CheckAnswer(c, phase, zeroed, before, sent);

            // The same datagram over a buffer full of 0xFF past its end.
            Server filled(phase, 0xFF);
            std::vector<fake::Sent> sent_filled = filled.Deliver(c.packet, c.sender);
            ASSERT_EQ(sent.size(), sent_filled.size()) << Describe(c, phase);
            for (size_t i = 0; i < sent.size(); ++i)
                EXPECT_EQ(sent[i].bytes, sent_filled[i].bytes) << Describe(c, phase);
            EXPECT_TRUE(Take(zeroed.state) == Take(filled.state))
                << Describe(c, phase) << ": bytes that never arrived changed the outcome";

            EXPECT_EQ(PlaysToTheEnd(zeroed), "") << Describe(c, phase);
        }
    }
}

// The whole table again, one packet after another into one server, before
// and then during the game; the game still plays to its end.
TEST(Hostile, AllOfThemInARowStillLeaveAPlayableGame) {
    for (Phase phase : {Phase::BeforeGame, Phase::InGame}) {
        Server server(phase, 0xA5);
        for (const Case& c : Cases())
            if (phase == Phase::BeforeGame ? c.before : c.during)
                server.Deliver(c.packet, c.sender);
        server.Pass();
        for (const PlayerSlot& s : server.state.slots)
            if (s.state != PS_FREE) {
                EXPECT_GE(s.channel, 0);
            }
        EXPECT_EQ(PlaysToTheEnd(server), "") << (phase == Phase::BeforeGame ? "before" : "during");
    }
}

// A client that takes slot 0 before the game, sends tics and a resend
// request and pulls out leaves nothing behind in the slot: the player who
// joins slot 0 next starts from tic 0 and is relayed its own commands.
TEST(Hostile, APulledOutClientLeavesNothingInItsSlotForTheNextPlayer) {
    std::vector<TicCommand> junk(10, TicCommand{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    Server server(Phase::BeforeGame, 0x00, [&](Server& s) {
        ASSERT_EQ(s.DeliverJoin(JoinPacket(0), kStranger).size(), 2u);
        s.Deliver(ClientTicsPacket(0, 0, junk), kStranger);
        s.Deliver(ResendPacket(500, 0), kStranger);
        s.Deliver(QuitPacket(0, 0), kStranger);
        ASSERT_EQ(s.state.slots[0].state, PS_FREE);
    });
    ASSERT_EQ(fake::BoundAddress(server.state.slots[0].channel).port, fake::Address(kPlayer0).port);
    EXPECT_EQ(server.state.relay[0].next_expected, 0);
    EXPECT_EQ(server.state.relay[0].next_to_send, 0);
    EXPECT_EQ(PlaysToTheEnd(server), "");
}

}  // namespace
