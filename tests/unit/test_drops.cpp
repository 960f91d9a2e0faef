// Every datagram the server drops says why at the drop verbosity, in one
// line naming its type and sender, and the output one level lower is what
// it was: the same, without those lines.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "net/protocol.h"
#include "server/budget.h"
#include "server/relay.h"
#include "tests/support/in_process.h"
#include "client/packets.h"

namespace {

// An address off this host, so the reply budget applies to it.
const PeerAddress kRemote = IPv4Peer(0xc0000205u, 20005);

struct DropCase {
    const char* name;
    // Brings a fresh server to where the datagram is dropped.
    std::function<void(InProcessServer&)> before;
    Bytes packet;
    PeerAddress from;
    std::string line;  // the drop's line, whole
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

// The packet cut to `length` bytes, its checksum sealed again.
Bytes Cut(const Bytes& packet, size_t length) {
    return Seal(Bytes(packet.begin(), packet.begin() + static_cast<long>(length)));
}

void Nothing(InProcessServer&) {}

void JoinTwo(InProcessServer& server) {
    server.Join(0);
    server.Join(1);
}

void StartTwo(InProcessServer& server) { server.StartGame(2); }

// Runs the case's setup and datagram on a fresh server at `verbosity`.
std::string RunAt(const DropCase& c, int verbosity) {
    InProcessServer server;
    StdoutCapture out(verbosity);
    c.before(server);
    server.DeliverFrom(c.packet, c.from);
    return out.Take();
}

// `text` with every copy of `line` taken out.
std::string Without(std::string text, const std::string& line) {
    for (size_t at; (at = text.find(line)) != std::string::npos;) text.erase(at, line.size());
    return text;
}

class Drops : public testing::TestWithParam<DropCase> {};

TEST_P(Drops, ReasonShowsOnlyAtTheDropVerbosity) {
    const DropCase& c = GetParam();
    std::string traced = RunAt(c, kDropVerbosity);
    EXPECT_EQ(CountOf(traced, c.line), 1) << traced;
    std::string below = RunAt(c, kDropVerbosity - 1);
    EXPECT_EQ(CountOf(below, "dropped "), 0) << below;
    EXPECT_EQ(below, Without(traced, c.line)) << "the drop line is the only difference";
}

const DropCase kDropCases[] = {
    {"NoTypeByte", Nothing, Seal({0}), fake::Address(0),
     "dropped datagram from 127.0.0.1:20000: too short (1 bytes, needs 2)\n"},
    {"ShortGo", Nothing, Cut(GoPacket(0), 8), fake::Address(0),
     "dropped PKT_GO from 127.0.0.1:20000: too short (8 bytes, needs 9)\n"},
    {"UnknownType", Nothing, MakePacket(99, 0), fake::Address(3),
     "dropped type 99 from 127.0.0.1:20003: not a type the server takes\n"},
    {"ServerOnlyType", Nothing, MakePacket(PKT_SETUP, 0), fake::Address(3),
     "dropped PKT_SETUP from 127.0.0.1:20003: not a type the server takes\n"},
    {"GoSlotOutOfRange", JoinTwo, GoPacket(kMaxSlots), fake::Address(0),
     "dropped PKT_GO from 127.0.0.1:20000: slot byte 4 out of range\n"},
    {"GoForAFreeSlot", JoinTwo, GoPacket(2), fake::Address(0),
     "dropped PKT_GO from 127.0.0.1:20000: slot 2 is free\n"},
    {"GoForAnotherPlayersSlot", JoinTwo, GoPacket(1), fake::Address(0),
     "dropped PKT_GO from 127.0.0.1:20000: not from slot 1's address\n"},
    {"GoDuringTheGame", StartTwo, GoPacket(0), fake::Address(0),
     "dropped PKT_GO from 127.0.0.1:20000: the game has begun\n"},
    {"JoinDuringTheGame", StartTwo, JoinPacket(), fake::Address(2),
     "dropped PKT_JOIN from 127.0.0.1:20002: the game has begun\n"},
    {"JoinToAFullGame", JoinTwo, JoinPacket(), fake::Address(2),
     "dropped PKT_JOIN from 127.0.0.1:20002: the game is full\n"},
    {"JoinOverItsHostsSlots",
     [](InProcessServer& server) {
         server.state.settings.slots_per_host = 1;
         server.Join(0);
     },
     JoinPacket(), fake::Address(1),
     "dropped PKT_JOIN from 127.0.0.1:20001: its host already holds as many slots as -H 1 "
     "allows\n"},
    {"JoinOverTheBudget",
     [](InProcessServer& server) {
         // Its one answer's credit spent, a repeated join earns 30 bytes.
         server.DeliverFrom(JoinPacket(), kRemote);
     },
     JoinPacket(), kRemote, "dropped PKT_JOIN from 192.0.2.5:20005: over the reply budget\n"},
    {"TicsFromAnotherPlayer", JoinTwo, ClientTicsPacket(0, 0, {CommandFor(0, 0)}), fake::Address(1),
     "dropped PKT_CLIENT_TICS from 127.0.0.1:20001: not from slot 0's address\n"},
    {"TicsShortOfTheirCommands", JoinTwo,
     Cut(ClientTicsPacket(0, 0, {CommandFor(0, 0), CommandFor(0, 1)}), 25), fake::Address(0),
     "dropped PKT_CLIENT_TICS from 127.0.0.1:20000: too short for 2 commands (25 bytes, needs "
     "26)\n"},
    {"TicsReceivedBefore",
     [](InProcessServer& server) {
         JoinTwo(server);
         server.Deliver(ClientTicsPacket(0, 0, {CommandFor(0, 0), CommandFor(0, 1)}), 0);
         server.Deliver(ClientTicsPacket(2, 0, {CommandFor(0, 2), CommandFor(0, 3)}), 0);
     },
     ClientTicsPacket(0, 0, {CommandFor(0, 0), CommandFor(0, 1)}), fake::Address(0),
     "dropped PKT_CLIENT_TICS from 127.0.0.1:20000: tics 0 - 1 received before\n"},
    {"ResendForAFreeSlot", JoinTwo, ResendPacket(0, 3), fake::Address(1),
     "dropped PKT_RESEND from 127.0.0.1:20001: slot 3 is free\n"},
    {"ResendAskedTooSoon",
     [](InProcessServer& server) {
         JoinTwo(server);
         for (int i = 0; i < kResendBurst; ++i) server.Deliver(ResendPacket(0, 1), 1);
     },
     ResendPacket(0, 1), fake::Address(1),
     "dropped PKT_RESEND from 127.0.0.1:20001: slot 1 asked again too soon\n"},
    {"ResendPastWhatWasSent", JoinTwo, ResendPacket(1, 1), fake::Address(1),
     "dropped PKT_RESEND from 127.0.0.1:20001: tic 1 is past what slot 1 was sent (0)\n"},
    {"ResendOverTheSlotsBytes",
     [](InProcessServer& server) {
         server.StartGame(2);
         for (int32_t t = 0; t < 10; ++t)
             for (int s : {0, 1})
                 server.Deliver(ClientTicsPacket(t, static_cast<uint8_t>(s), {CommandFor(s, t)}),
                                s);
         server.Pass();
         server.state.relay[1].sent_back.credit = 0;
     },
     ResendPacket(0, 1), fake::Address(1),
     "dropped PKT_RESEND from 127.0.0.1:20001: over slot 1's byte budget (207 bytes to send "
     "again)\n"},
    {"MiscOverTheSlotsBytes",
     [](InProcessServer& server) {
         // To four slots it costs four times its 50 bytes and earns three.
         server.state.settings.player_count = 4;
         for (int i = 0; i < 4; ++i) server.Join(i);
         server.state.relay[0].sent_back.credit = 0;
     },
     MiscPacket(0, Bytes(40)), fake::Address(0),
     "dropped PKT_MISC from 127.0.0.1:20000: over slot 0's byte budget (200 bytes to relay)\n"},
    {"MiscSlotOutOfRange", JoinTwo, MiscPacket(200), fake::Address(0),
     "dropped PKT_MISC from 127.0.0.1:20000: slot byte 200 out of range\n"},
    {"MiscFromAStranger", JoinTwo, MiscPacket(0), fake::Address(5),
     "dropped PKT_MISC from 127.0.0.1:20005: not from slot 0's address\n"},
    {"QuitForAnotherPlayersSlot", JoinTwo, QuitPacket(0, 1), fake::Address(0),
     "dropped PKT_QUIT from 127.0.0.1:20000: not from slot 1's address\n"},
    {"QuitSlotOutOfRange", JoinTwo, QuitPacket(0, kMaxSlots), fake::Address(0),
     "dropped PKT_QUIT from 127.0.0.1:20000: slot byte 4 out of range\n"},
    {"WadForASlotInUse", JoinTwo, WadRequestPacket(1, "maps.wad"), fake::Address(4),
     "dropped PKT_WAD from 127.0.0.1:20004: slot 1 is not free\n"},
    {"WadSlotOutOfRange", Nothing, WadRequestPacket(kMaxSlots, "maps.wad"), fake::Address(4),
     "dropped PKT_WAD from 127.0.0.1:20004: slot byte 4 out of range\n"},
    {"WadOverTheBudget",
     [](InProcessServer& server) {
         // Strangers have used up their shared cap.
         server.DeliverFrom(WadRequestPacket(0, "maps.wad"), kRemote);
         server.state.budget.shared_rate = {0, fake::Now()};
     },
     WadRequestPacket(0, "maps.wad"), kRemote,
     "dropped PKT_WAD from 192.0.2.5:20005: over the reply budget\n"},
};

INSTANTIATE_TEST_SUITE_P(EveryReason, Drops, testing::ValuesIn(kDropCases),
                         [](const testing::TestParamInfo<DropCase>& param) {
                             return std::string(param.param.name);
                         });

// The one minimum-length table at the dispatch: one byte short of its
// type's length a packet is dropped as too short; at that length it reaches
// its handler.
TEST(MinimumLengths, EachHandledTypeIsCutOffAtItsLength) {
    struct Cutoff {
        uint8_t type;
        size_t length;
    };
    const Cutoff cutoffs[] = {
        {PKT_JOIN, 10}, {PKT_GO, 9},   {PKT_CLIENT_TICS, 10}, {PKT_RESEND, 9},
        {PKT_MISC, 10}, {PKT_QUIT, 9}, {PKT_WAD, 9},
    };
    for (const Cutoff& c : cutoffs) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type});
        EXPECT_EQ(MinPacketLength(c.type), c.length);
        for (size_t length : {c.length - 1, c.length}) {
            InProcessServer server;
            StdoutCapture out(kDropVerbosity);
            server.Deliver(MakePacket(c.type, 0, Bytes(length - kHeaderLength, 0)), 0);
            bool dropped = out.Take().find(": too short (") != std::string::npos;
            EXPECT_EQ(dropped, length < c.length) << length << " bytes";
        }
    }
    const uint8_t unhandled[] = {PKT_SETUP, PKT_SERVER_TICS, PKT_SHUTDOWN, PKT_BACKOFF, 11, 255};
    for (uint8_t type : unhandled)
        EXPECT_EQ(MinPacketLength(type), 0u) << "type " << int{type} << " is not handled";
}

}  // namespace
