// The Wireshark dissector (tools/wireshark/lumdra_server.lua) on real
// traffic: a whole game of the built server with simulated clients is
// captured on the loopback interface with dumpcap, then decoded by tshark
// with the dissector, and every decoded value is checked against what the
// clients sent and received. Where capturing is not possible (no root, no
// capture rights) the datagrams the test clients saw are turned into a
// capture with text2pcap instead; the test says which it did.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/packets.h"
#include "client/sim_client.h"
#include "client/test_client.h"
#include "tests/support/barrier.h"
#include "tests/support/server_process.h"
#include "tests/support/wireshark_tools.h"

namespace {

// The fields read back from every decoded datagram.
// clang-format off
const std::vector<std::string> kFields = {
    "frame.number", "udp.srcport", "udp.dstport", "udp.payload",
    "lumdra.direction", "lumdra.type", "lumdra.checksum", "lumdra.checksum.computed",
    "lumdra.checksum.status", "lumdra.reserved0", "lumdra.reserved1", "lumdra.tic",
    "lumdra.slot", "lumdra.join.slot",
    "lumdra.setup.players", "lumdra.setup.your_player", "lumdra.setup.skill",
    "lumdra.setup.opt_e", "lumdra.setup.opt_l", "lumdra.setup.mode",
    "lumdra.setup.compatibility_level", "lumdra.setup.opt_t", "lumdra.setup.extra_tics",
    "lumdra.setup.option", "lumdra.setup.flag_r", "lumdra.setup.flag_f", "lumdra.setup.flag_n",
    "lumdra.setup.start_time", "lumdra.setup.wad_count", "lumdra.setup.wad_name",
    "lumdra.tics.count", "lumdra.command.tic", "lumdra.command",
    "lumdra.server_tics.count", "lumdra.group.tic", "lumdra.group.count", "lumdra.entry.slot",
    "lumdra.misc.length", "lumdra.misc.body",
    "lumdra.wad.slot", "lumdra.wad.reply", "lumdra.wad.name", "lumdra.wad.url",
    "_ws.expert.message",
};
// clang-format on

// Every expert item the dissector raises.
const std::vector<std::string> kExperts = {
    "lumdra.checksum_bad",      "lumdra.short",
    "lumdra.count_too_big",     "lumdra.unterminated",
    "lumdra.unknown_type",      "lumdra.too_long",
    "lumdra.bad_value",         "lumdra.wrong_direction",
    "lumdra.bad_slot",          "lumdra.trailing_bytes",
    "lumdra.reserved_not_zero", "lumdra.direction_unknown",
    "lumdra.cut_by_capture",
};

std::vector<std::string> AllFields() {
    std::vector<std::string> all = kFields;
    all.insert(all.end(), kExperts.begin(), kExperts.end());
    return all;
}

bool AllShutDown(const std::vector<SimClient*>& clients) {
    for (const SimClient* c : clients)
        if (!c->shut_down()) return false;
    return true;
}

// A datagram the test sends on purpose, with the expert item it must raise.
struct Malformed {
    std::string what;
    Bytes bytes;
    std::string expert;  // the field of the expert item
};

Bytes Corrupt(Bytes packet) {
    packet[OFS_CHECKSUM] = static_cast<uint8_t>(packet[OFS_CHECKSUM] + 1);
    return packet;
}

std::vector<Malformed> MalformedDatagrams() {
    Bytes too_many_commands = MakePacket(PKT_CLIENT_TICS, 40, {5, 0});
    too_many_commands.insert(too_many_commands.end(), 16, 0x11);           // 2 of the 5 claimed
    Bytes group_cut = MakePacket(PKT_SERVER_TICS, 7, {2, 1, 0, 1, 2, 3});  // 2 tics, 1 entry cut
    Bytes unterminated = MakePacket(PKT_WAD, 0, {3, 'n', 'o', 'z', 'e', 'r', 'o'});
    Bytes short_setup = MakePacket(PKT_SETUP, 0, Bytes(20, 1));
    return {
        {"a PKT_GO without its slot", MakePacket(PKT_GO, 41), "lumdra.short"},
        {"a PKT_JOIN cut after one byte of its slot", MakePacket(PKT_JOIN, 42, {1}),
         "lumdra.short"},
        {"a header cut after the type", Seal({0, PKT_QUIT, 0, 0, 9}), "lumdra.short"},
        {"more commands claimed than carried", Seal(too_many_commands), "lumdra.count_too_big"},
        {"a tic group cut short", Seal(group_cut), "lumdra.count_too_big"},
        {"a wad name without its zero byte", Seal(unterminated), "lumdra.unterminated"},
        {"an unknown type", MakePacket(57, 43, {1, 2, 3}), "lumdra.unknown_type"},
        {"the barrier's unknown type", MakePacket(kBarrierType, 0), "lumdra.unknown_type"},
        {"a truncated setup record", Seal(short_setup), "lumdra.short"},
        {"a wrong checksum", Corrupt(QuitPacket(44, 2)), "lumdra.checksum_bad"},
        {"trailing bytes after a resend request", MakePacket(PKT_RESEND, 45, {1, 9, 9}),
         "lumdra.trailing_bytes"},
    };
}

// One packet of every type each way it travels, as a well-behaved peer
// sends it.
struct Sample {
    std::string what;
    bool to_server;
    Bytes bytes;
};

std::vector<Sample> Samples() {
    Bytes setup(kSetupMinLength);
    PutHeader(setup, PKT_SETUP, 0);
    SetupRecord record;
    record.wad_count = 2;
    PutSetupRecord(std::span(setup).subspan(SETUP_RECORD, kSetupRecordLength), record);
    setup.resize(SETUP_WAD_NAMES);
    for (const std::string name : {"a.wad", "maps.wad"}) {
        setup.insert(setup.end(), name.begin(), name.end());
        setup.push_back(0);
    }
    setup.push_back(0);

    // Two tics: slots 0 and 1 at tic 10, slot 0 alone at tic 11.
    auto entry = [](Bytes& out, int slot, int32_t tic) {
        TicCommand c = CommandFor(slot, tic);
        out.push_back(static_cast<uint8_t>(slot));
        out.insert(out.end(), c.begin(), c.end());
    };
    Bytes groups = {2, 2};
    entry(groups, 0, 10);
    entry(groups, 1, 10);
    groups.push_back(1);
    entry(groups, 0, 11);
    const Bytes misc = MiscPacket(1, {'x', 'y', 'z'});
    return {
        {"join", true, JoinPacket(2)},
        {"ready", true, GoPacket(1)},
        {"client tics", true,
         ClientTicsPacket(5, 1, {CommandFor(1, 5), CommandFor(1, 6), CommandFor(1, 7)})},
        {"resend request", true, ResendPacket(7, 1)},
        {"misc", true, misc},
        {"quit", true, QuitPacket(9, 1)},
        {"wad request", true, WadRequestPacket(0, "maps.wad")},
        {"setup", false, Seal(setup)},
        {"start", false, MakePacket(PKT_GO, 0)},
        {"server tics", false, MakePacket(PKT_SERVER_TICS, 10, groups)},
        {"resend from the server", false, MakePacket(PKT_RESEND, 12)},
        {"misc relayed", false, misc},
        {"quit relayed", false, QuitPacket(9, 1)},
        {"shutdown", false, MakePacket(PKT_SHUTDOWN, 0)},
        {"wad found", false, WadFoundReply("maps.wad", "mirror/maps.zip")},
        {"wad not available", false, Seal({0, PKT_WAD, 0, 0, 0, 0, 0, 0, 0})},
        {"back-off", false, MakePacket(PKT_BACKOFF, 12)},
    };
}

// Every packet cut at every length (resealed, so only the cut is wrong),
// and random datagrams: the dissector flags each cut one as malformed, and
// never fails with a Lua error or reads past the end of a datagram (which
// Wireshark reports as an exception).
TEST(DissectorE2E, CutAndRandomDatagramsAreFlaggedNeverAnError) {
    if (std::string(LUMDRA_TSHARK).empty() || std::string(LUMDRA_TEXT2PCAP).empty() ||
        std::string(LUMDRA_MERGECAP).empty())
        GTEST_SKIP() << "tshark, text2pcap or mergecap is not installed "
                        "(scripts/install-deps.sh installs them)";
    TempDir dir{"lumdra_dissector", 0755};
    const std::string dissector = CopyDissector(dir);
    ASSERT_FALSE(dissector.empty());

    const int server_port = 5030, client_port = 40000;
    struct Expect {
        std::string what;
        bool flagged;  // a malformed-packet expert item is due
    };
    std::vector<TracedDatagram> datagrams;
    std::map<std::pair<bool, std::string>, Expect> expected;  // (to server, payload)
    for (const Sample& sample : Samples()) {
        for (size_t length = 1; length <= sample.bytes.size(); ++length) {
            Bytes cut = Seal(Bytes(sample.bytes.begin(), sample.bytes.begin() + length));
            const bool whole = length == sample.bytes.size();
            // A misc body is opaque: any length from the slot on is whole.
            const bool opaque = TypeOf(sample.bytes) == PKT_MISC && length >= kMiscMinLength;
            expected[{sample.to_server, Hex(cut)}] = {sample.what + " cut to " +
                                                          std::to_string(length) + " bytes",
                                                      !whole && !opaque};
            datagrams.push_back({sample.to_server, client_port, server_port, cut});
        }
    }
    uint32_t seed = 0x5eed1234;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int i = 0; i < 300; ++i) {
        Bytes junk(1 + next() % 80);
        for (uint8_t& b : junk) b = static_cast<uint8_t>(next());
        if (junk.size() > OFS_TYPE && i % 3 != 0)
            junk[OFS_TYPE] = static_cast<uint8_t>(next() % 12);
        if (i % 2 == 0) junk = Seal(junk);
        datagrams.push_back({i % 4 < 2, client_port, server_port, junk});
    }

    // A peer elsewhere may use the server's port number too: the direction
    // is then guessed from the type and length, and flagged as a guess.
    const Bytes start_signal = MakePacket(PKT_GO, 77), ready = MakePacket(PKT_GO, 77, {3});
    datagrams.push_back({false, server_port, server_port, start_signal});
    datagrams.push_back({true, server_port, server_port, ready});

    std::string capture = dir.path() + "/cut.pcap", error;
    ASSERT_TRUE(WriteTraceCapture(datagrams, server_port, dir.path(), capture, error)) << error;
    Decode decode = DecodeCapture(dir.path(), capture, server_port, dissector, AllFields());
    ASSERT_TRUE(decode.ok) << decode.error;
    ASSERT_EQ(decode.frames.size(), datagrams.size());

    const std::set<std::string> malforming = {"lumdra.short", "lumdra.count_too_big",
                                              "lumdra.unterminated", "lumdra.bad_value"};
    std::set<std::pair<bool, std::string>> checked;
    int guessed = 0;
    for (const Frame& f : decode.frames) {
        SCOPED_TRACE("frame " + f.One("frame.number") + " payload " + f.payload());
        ASSERT_TRUE(f.Has("lumdra.checksum")) << "not decoded";
        for (const std::string& message : f.All("_ws.expert.message")) {
            EXPECT_EQ(message.find("Lua Error"), std::string::npos) << message;
            EXPECT_EQ(message.find("Malformed Packet"), std::string::npos) << message;
            EXPECT_EQ(message.find("Dissector bug"), std::string::npos) << message;
        }
        if (f.src() == f.dst()) {
            ++guessed;
            EXPECT_TRUE(f.Has("lumdra.direction_unknown"));
            EXPECT_EQ(f.Number("lumdra.direction"), f.payload() == Hex(start_signal) ? 1 : 0);
            continue;
        }
        EXPECT_EQ(f.Number("lumdra.direction"), f.dst() == server_port ? 0 : 1);
        auto it = expected.find({f.dst() == server_port, f.payload()});
        if (it == expected.end()) continue;  // random
        SCOPED_TRACE(it->second.what);
        checked.insert(it->first);
        bool flagged = false;
        for (const std::string& expert : malforming) flagged = flagged || f.Has(expert);
        EXPECT_EQ(flagged, it->second.flagged);
        if (!it->second.flagged) {
            for (const std::string& expert : kExperts)
                EXPECT_FALSE(f.Has(expert)) << expert << " on a whole packet";
        }
    }
    EXPECT_EQ(checked.size(), expected.size()) << "not every cut packet was decoded";
    EXPECT_EQ(guessed, 2);
}

TEST(DissectorE2E, RegisteredOnTheDefaultPort) {
    if (std::string(LUMDRA_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    TempDir dir{"lumdra_dissector", 0755};
    const std::string dissector = CopyDissector(dir);
    ASSERT_FALSE(dissector.empty());
    std::vector<std::string> command = TsharkCommand();
    for (const std::string& a :
         {std::string("-G"), std::string("decodes"), std::string("-X"), "lua_script:" + dissector})
        command.push_back(a);
    ASSERT_EQ(RunCommand(command, dir.path() + "/decodes.txt", dir.path() + "/decodes.err",
                         dir.path()),
              0)
        << ReadFile(dir.path() + "/decodes.err");
    EXPECT_NE(ReadFile(dir.path() + "/decodes.txt").find("udp.port\t5030\tlumdra\n"),
              std::string::npos)
        << ReadFile(dir.path() + "/decodes.err");
}

// ---- A recorded game ----

const int32_t kFirstQuit = 60, kSecondQuit = 90, kLastQuit = 100;
const Bytes kStartMarker = Seal({0, 0x63, 's', 't', 'a', 'r', 't'});
const Bytes kEndMarker = Seal({0, 0x63, 'e', 'n', 'd'});
const Bytes kMiscRest = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3};

// Everything the checks below compare the decode with.
struct Recording {
    int port = 0;
    int probe_port = 0;
    std::vector<Frame> frames;
    std::vector<TracedDatagram> trace;
    std::vector<Malformed> malformed;
    // The three players: a leaves first, c next, b (far ahead) last.
    std::unique_ptr<SimClient> a, b, c;
    std::vector<SimClient*> clients;
    int32_t gap_tic = 0;
    time_t started_at = 0, ended_at = 0;

    bool from_server(const Frame& f) const { return f.src() == port; }
    int client_port(const Frame& f) const { return from_server(f) ? f.dst() : f.src(); }
    const SimClient* player(const Frame& f) const {
        for (const SimClient* s : clients)
            if (s->local_port() == client_port(f)) return s;
        return nullptr;
    }
    const Malformed* malformed_datagram(const Frame& f) const {
        for (const Malformed& m : malformed)
            if (Hex(m.bytes) == f.payload()) return &m;
        return nullptr;
    }
    bool marker(const Frame& f) const {
        return f.payload() == Hex(kStartMarker) || f.payload() == Hex(kEndMarker);
    }
};

// Plays a three-player game on loopback while dumpcap records it (or the
// test clients' trace is turned into a capture), and decodes it.
void RecordGame(const std::string& dir, const std::string& dissector, Recording& out) {
    out.started_at = time(nullptr);
    TraceRecorder trace;
    out.port = FreeUdpPort();
    ASSERT_GT(out.port, 0);
    const int port = out.port;
    TestClient probe(port);
    out.probe_port = probe.local_port();

    LoopbackCapture capture(dir, port);
    const bool captured = capture.WaitUntilCapturing(probe, kStartMarker);
    std::string how = captured ? "captured for real with dumpcap on lo"
                               : "turned the datagrams the test clients saw into a capture with "
                                 "text2pcap (" +
                                     capture.why_not() + ")";
    std::cout << "[ capture  ] " << how << "\n";
    testing::Test::RecordProperty("capture", how);
    if (!captured) {
        ASSERT_FALSE(std::string(LUMDRA_TEXT2PCAP).empty() || std::string(LUMDRA_MERGECAP).empty())
            << "no capture possible, and text2pcap or mergecap is missing";
    }

    ServerProcess server;
    ASSERT_TRUE(server.Start({"-p", std::to_string(port),
                              "-v", "-N",
                              "3",  "-x",
                              "1",  "-s",
                              "4",  "-e",
                              "2",  "-l",
                              "3",  "-t",
                              "5",  "-d",
                              "-r", "-n",
                              "-w", "a.wad",
                              "-w", "maps.wad,mirror/maps.zip"}));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "Listening on port"));

    // Before anyone joins: wad requests, then the malformed datagrams, all
    // from an address that never joins.
    TestClient outsider(port);
    outsider.Send(WadRequestPacket(0, "MAPS.WAD"));
    ASSERT_TRUE(outsider.ReceiveType(PKT_WAD));
    outsider.Send(WadRequestPacket(0, "a.wad"));
    ASSERT_TRUE(outsider.ReceiveType(PKT_WAD));
    out.malformed = MalformedDatagrams();
    for (const Malformed& m : out.malformed) outsider.Send(m.bytes);
    ASSERT_TRUE(Barrier(server, outsider));
    outsider.Drain();

    // The second player runs far ahead and is told to back off; the first
    // leaves early, the third next (both quits are relayed), the second
    // last, which ends the game.
    out.a = std::make_unique<SimClient>(
        SimClientConfig{.server_port = port, .quit_tic = kFirstQuit, .lead = 2});
    out.b = std::make_unique<SimClient>(
        SimClientConfig{.server_port = port, .quit_tic = kLastQuit, .lead = 40});
    out.c = std::make_unique<SimClient>(
        SimClientConfig{.server_port = port, .quit_tic = kSecondQuit, .lead = 4});
    SimClient &a = *out.a, &b = *out.b, &c = *out.c;
    out.clients = {&a, &b, &c};
    ASSERT_TRUE(RunSimClients(
        out.clients,
        [&] { return a.started() && b.started() && c.started() && a.received_up_to() >= 20; },
        30s));

    // A gap from the second player, a resend request from the first, a misc
    // packet from the third.
    out.gap_tic = static_cast<int32_t>(b.made().size()) + 200;
    b.Send(ClientTicsPacket(out.gap_tic, static_cast<uint8_t>(b.slot()),
                            {CommandFor(b.slot(), out.gap_tic)}));
    a.Send(ResendPacket(a.received_up_to() - 5, static_cast<uint8_t>(a.slot())));
    c.Send(MiscPacket(static_cast<uint8_t>(c.slot()), kMiscRest));

    ASSERT_TRUE(RunSimClients(
        out.clients, [&] { return AllShutDown(out.clients); }, 60s));
    EXPECT_EQ(server.WaitExit(10s), 0);
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "to back off"));
    EXPECT_EQ(LockstepFaults(out.clients, kLastQuit), "");
    out.ended_at = time(nullptr);

    std::string capture_path = dir + "/game.pcap";
    if (captured) {
        probe.Send(kEndMarker);
        ASSERT_TRUE(capture.WaitForDatagram(kEndMarker, 20s)) << "the capture stopped early";
        ASSERT_TRUE(capture.Stop()) << "dumpcap did not end cleanly";
        capture_path = capture.path();
        chmod(capture_path.c_str(), 0644);
    } else {
        std::string error;
        ASSERT_TRUE(WriteTraceCapture(trace.datagrams(), port, dir, capture_path, error)) << error;
    }
    out.trace = trace.datagrams();

    Decode decode = DecodeCapture(dir, capture_path, port, dissector, AllFields());
    ASSERT_TRUE(decode.ok) << decode.error;
    ASSERT_FALSE(decode.frames.empty());
    out.frames = std::move(decode.frames);
}

std::string Where(const Frame& f) { return "frame " + f.One("frame.number") + " " + f.payload(); }

// Every datagram each test client sent or received is in the capture, in
// its order, byte for byte (the probe's first markers may predate the
// capture).
void ExpectCaptureHoldsWhatTheClientsSaw(const Recording& r) {
    std::map<std::pair<int, bool>, std::vector<std::string>> traced, seen;
    for (const TracedDatagram& d : r.trace)
        if (d.client_port != r.probe_port)
            traced[{d.client_port, d.to_server}].push_back(Hex(d.bytes));
    for (const Frame& f : r.frames)
        if (r.client_port(f) != r.probe_port)
            seen[{r.client_port(f), !r.from_server(f)}].push_back(f.payload());
    EXPECT_EQ(seen, traced) << "the capture differs from what the test clients saw";
}

// The direction of every datagram, the checksum flag right on every good one
// and set on the corrupted one, the expert item on each malformed one and
// none on the others; never a Lua error or a read past the end.
void ExpectDirectionChecksumAndExperts(const Recording& r) {
    std::set<std::string> malformed_seen;
    for (const Frame& f : r.frames) {
        SCOPED_TRACE(Where(f));
        EXPECT_EQ(f.Number("lumdra.direction"), r.from_server(f) ? 1 : 0);
        for (const std::string& message : f.All("_ws.expert.message")) {
            EXPECT_EQ(message.find("Lua Error"), std::string::npos) << message;
            EXPECT_EQ(message.find("Malformed Packet"), std::string::npos) << message;
        }
        if (const Malformed* m = r.malformed_datagram(f)) {
            SCOPED_TRACE(m->what);
            malformed_seen.insert(m->what);
            EXPECT_TRUE(f.Has(m->expert)) << "no " << m->expert << " expert item";
            EXPECT_EQ(f.Number("lumdra.checksum.status"),
                      m->expert == "lumdra.checksum_bad" ? 0 : 1);
            continue;
        }
        if (r.marker(f)) {
            EXPECT_TRUE(f.Has("lumdra.short"));
            continue;
        }
        // Everything else came from the server or the clients as they
        // should be: a good checksum and no expert item of the dissector.
        EXPECT_EQ(f.Number("lumdra.checksum.status"), 1);
        EXPECT_EQ(f.One("lumdra.checksum"), f.One("lumdra.checksum.computed"));
        for (const std::string& expert : kExperts)
            EXPECT_FALSE(f.Has(expert)) << expert << " on a good datagram";
    }
    EXPECT_EQ(malformed_seen.size(), r.malformed.size())
        << "not every malformed datagram was captured";
}

void ExpectEveryTypeEachWayItTravels(const Recording& r) {
    std::map<std::pair<int, bool>, int> counts;  // (type, from server) -> datagrams
    for (const Frame& f : r.frames) counts[{f.type(), r.from_server(f)}]++;
    const std::vector<std::pair<int, bool>> ways = {
        {PKT_JOIN, false},        {PKT_SETUP, true},       {PKT_GO, false},     {PKT_GO, true},
        {PKT_CLIENT_TICS, false}, {PKT_SERVER_TICS, true}, {PKT_RESEND, false}, {PKT_RESEND, true},
        {PKT_MISC, false},        {PKT_MISC, true},        {PKT_QUIT, false},   {PKT_QUIT, true},
        {PKT_SHUTDOWN, true},     {PKT_WAD, false},        {PKT_WAD, true},     {PKT_BACKOFF, true},
    };
    for (auto [type, from_server] : ways)
        EXPECT_GE((counts[{type, from_server}]), 1)
            << "type " << type << (from_server ? " from" : " to") << " the server not decoded";
}

// The setup fields are the options the server was given.
void ExpectSetupIsTheOptions(const Recording& r) {
    int setups = 0;
    std::vector<std::string> options;  // the option bytes without a field of their own
    const std::array<uint8_t, kGameOptionCount> defaults = DefaultGameOptions();
    for (size_t i = 0; i < kGameOptionCount; ++i)
        if (i != OPTION_FLAG_R && i != OPTION_FLAG_F && i != OPTION_FLAG_N &&
            (i < OPTION_TIMESTAMP || i >= OPTION_TIMESTAMP + 4))
            options.push_back(std::to_string(defaults[i]));
    for (const Frame& f : r.frames) {
        if (f.type() != PKT_SETUP || !r.from_server(f)) continue;
        SCOPED_TRACE(Where(f));
        const SimClient* player = r.player(f);
        ASSERT_NE(player, nullptr);
        ++setups;
        EXPECT_EQ(f.Number("lumdra.setup.players"), 3);
        EXPECT_EQ(f.Number("lumdra.setup.your_player"), player->slot());
        EXPECT_EQ(f.Number("lumdra.setup.skill"), 3);
        EXPECT_EQ(f.Number("lumdra.setup.opt_e"), 2);
        EXPECT_EQ(f.Number("lumdra.setup.opt_l"), 3);
        EXPECT_EQ(f.Number("lumdra.setup.mode"), 1);
        EXPECT_EQ(f.Number("lumdra.setup.compatibility_level"), 17);
        EXPECT_EQ(f.Number("lumdra.setup.opt_t"), 5);
        EXPECT_EQ(f.Number("lumdra.setup.extra_tics"), 1);
        EXPECT_EQ(f.Number("lumdra.setup.flag_r"), 1);
        EXPECT_EQ(f.Number("lumdra.setup.flag_f"), 0);
        EXPECT_EQ(f.Number("lumdra.setup.flag_n"), 1);
        EXPECT_EQ(f.Number("lumdra.setup.wad_count"), 2);
        EXPECT_EQ(f.All("lumdra.setup.wad_name"), (std::vector<std::string>{"a.wad", "maps.wad"}));
        EXPECT_EQ(f.All("lumdra.setup.option"), options);
        // The start time, as the server stamped it.
        std::tm tm{};
        const std::string stamp = f.One("lumdra.setup.start_time");
        ASSERT_NE(strptime(stamp.c_str(), "%b %d, %Y %H:%M:%S", &tm), nullptr) << stamp;
        const time_t decoded = timegm(&tm);
        EXPECT_GE(decoded, r.started_at - 2) << stamp;
        EXPECT_LE(decoded, r.ended_at + 2) << stamp;
    }
    EXPECT_GE(setups, 6);  // two per join
}

// Each command a client sent is the one it made for that tic.
void ExpectClientTicsAreWhatTheClientsMade(const Recording& r) {
    for (const Frame& f : r.frames) {
        if (f.type() != PKT_CLIENT_TICS || r.from_server(f) || r.player(f) == nullptr) continue;
        SCOPED_TRACE(Where(f));
        const SimClient& client = *r.player(f);
        EXPECT_EQ(f.Number("lumdra.slot"), client.slot());
        const auto& tics = f.All("lumdra.command.tic");
        const auto& commands = f.All("lumdra.command");
        EXPECT_EQ(static_cast<long>(tics.size()), f.Number("lumdra.tics.count"));
        ASSERT_EQ(tics.size(), commands.size());
        for (size_t k = 0; k < tics.size(); ++k) {
            const int32_t t = std::stoi(tics[k]);
            EXPECT_EQ(t, f.Number("lumdra.tic") + static_cast<long>(k));
            if (t == r.gap_tic) {
                EXPECT_EQ(commands[k], Hex(CommandFor(client.slot(), t)));
                continue;
            }
            ASSERT_LT(static_cast<size_t>(t), client.made().size()) << "tic " << t;
            EXPECT_EQ(commands[k], Hex(client.made()[static_cast<size_t>(t)])) << "tic " << t;
        }
    }
}

// Every tic group holds each player still in at that tic, slots ascending,
// with the command that player's client made for it; and the tic packets
// decoded for each client are the ones it took in, in order.
void ExpectTicGroupsAreWhatTheClientsDelivered(const Recording& r) {
    std::map<int, std::vector<std::pair<int32_t, int>>> packets;  // per client port
    for (const Frame& f : r.frames) {
        if (f.type() != PKT_SERVER_TICS || !r.from_server(f)) continue;
        SCOPED_TRACE(Where(f));
        const long first = f.Number("lumdra.tic");
        const long count = f.Number("lumdra.server_tics.count");
        packets[r.client_port(f)].emplace_back(static_cast<int32_t>(first),
                                               static_cast<int>(count));
        const auto& group_tics = f.All("lumdra.group.tic");
        const auto& group_counts = f.All("lumdra.group.count");
        const auto& slots = f.All("lumdra.entry.slot");
        const auto& commands = f.All("lumdra.command");
        ASSERT_EQ(static_cast<long>(group_tics.size()), count);
        ASSERT_EQ(group_counts.size(), group_tics.size());
        ASSERT_EQ(slots.size(), commands.size());
        size_t entry = 0;
        for (long g = 0; g < count; ++g) {
            const int32_t t = std::stoi(group_tics[g]);
            EXPECT_EQ(t, first + g);
            std::vector<const SimClient*> in;
            for (const SimClient* s : r.clients)
                if (t < s->config().quit_tic) in.push_back(s);
            std::sort(in.begin(), in.end(),
                      [](const SimClient* x, const SimClient* y) { return x->slot() < y->slot(); });
            ASSERT_EQ(std::stoul(group_counts[g]), in.size()) << "tic " << t;
            ASSERT_LE(entry + in.size(), slots.size());
            for (const SimClient* s : in) {
                ASSERT_LT(static_cast<size_t>(t), s->made().size()) << "tic " << t;
                EXPECT_EQ(slots[entry], std::to_string(s->slot())) << "tic " << t;
                EXPECT_EQ(commands[entry], Hex(s->made()[static_cast<size_t>(t)])) << "tic " << t;
                ++entry;
            }
        }
        EXPECT_EQ(entry, slots.size());
    }
    for (const SimClient* s : r.clients) {
        SCOPED_TRACE("client in slot " + std::to_string(s->slot()));
        std::vector<std::pair<int32_t, int>> taken;
        for (const SimTicPacket& t : s->tic_packets()) taken.emplace_back(t.first_tic, t.count);
        EXPECT_GE(taken.size(), 10u);
        EXPECT_EQ(packets[s->local_port()], taken);
    }
}

// Both readiness rounds, the start, the resend both ways, misc, the quits,
// back-off, shutdown and the wad replies, each with its fields.
void ExpectTheRestOfTheGame(const Recording& r) {
    std::map<int, int> go_to_server, go_from_server, shutdowns, misc_relayed, backoffs;
    std::map<int, std::vector<std::pair<int, int32_t>>> quits_relayed;
    int wad_found = 0, wad_empty = 0;
    for (const Frame& f : r.frames) {
        SCOPED_TRACE(Where(f));
        const bool from_server = r.from_server(f);
        const int port = r.client_port(f);
        const SimClient* player = r.player(f);
        if (player == nullptr) {
            // The outsider's wad requests and their replies.
            if (f.type() != PKT_WAD || r.malformed_datagram(f) != nullptr) continue;
            if (!from_server) {
                EXPECT_EQ(f.Number("lumdra.wad.slot"), 0);
                EXPECT_TRUE(f.One("lumdra.wad.name") == "MAPS.WAD" ||
                            f.One("lumdra.wad.name") == "a.wad")
                    << f.One("lumdra.wad.name");
            } else if (f.Number("lumdra.wad.reply") == 1) {
                ++wad_found;
                EXPECT_EQ(f.One("lumdra.wad.name"), "maps.wad");
                EXPECT_EQ(f.One("lumdra.wad.url"), "mirror/maps.zip");
            } else {
                EXPECT_EQ(f.Number("lumdra.wad.reply"), 0);
                ++wad_empty;
            }
            continue;
        }
        switch (f.type()) {
            case PKT_JOIN: EXPECT_EQ(f.Number("lumdra.join.slot"), -1); break;
            case PKT_GO:
                if (from_server) {
                    ++go_from_server[port];
                    EXPECT_EQ(f.Number("lumdra.tic"), 0);
                } else {
                    ++go_to_server[port];
                    EXPECT_EQ(f.Number("lumdra.slot"), player->slot());
                }
                break;
            case PKT_RESEND:
                if (from_server) {
                    // The answer to the gap: where the server wants tics from.
                    EXPECT_EQ(port, r.b->local_port());
                    EXPECT_GE(f.Number("lumdra.tic"), 0);
                    EXPECT_LT(f.Number("lumdra.tic"), r.gap_tic);
                } else {
                    EXPECT_EQ(f.Number("lumdra.slot"), player->slot());
                }
                break;
            case PKT_MISC: {
                EXPECT_EQ(f.Number("lumdra.slot"), r.c->slot());
                Bytes body = {0, static_cast<uint8_t>(r.c->slot())};
                body.insert(body.end(), kMiscRest.begin(), kMiscRest.end());
                EXPECT_EQ(f.One("lumdra.misc.body"), Hex(body));
                EXPECT_EQ(f.Number("lumdra.misc.length"), static_cast<long>(body.size()));
                if (from_server) ++misc_relayed[port];
                break;
            }
            case PKT_QUIT:
                if (from_server) {
                    quits_relayed[port].emplace_back(static_cast<int>(f.Number("lumdra.slot")),
                                                     static_cast<int32_t>(f.Number("lumdra.tic")));
                } else {
                    EXPECT_EQ(f.Number("lumdra.slot"), player->slot());
                    EXPECT_EQ(f.Number("lumdra.tic"), player->config().quit_tic);
                }
                break;
            case PKT_SHUTDOWN: ++shutdowns[port]; break;
            case PKT_BACKOFF: ++backoffs[port]; break;
            case PKT_SETUP:
            case PKT_CLIENT_TICS:
            case PKT_SERVER_TICS: break;  // checked on their own
            default: ADD_FAILURE() << "unexpected type " << f.type();
        }
    }
    EXPECT_EQ(wad_found, 1);
    EXPECT_GE(wad_empty, 1);
    EXPECT_GE(backoffs[r.b->local_port()], 1) << "the player far ahead was told to back off";
    EXPECT_GE(r.b->counts().backoffs, 1);
    EXPECT_GE(r.b->counts().server_resends, 1);
    for (const SimClient* s : r.clients) {
        SCOPED_TRACE("client in slot " + std::to_string(s->slot()));
        const int p = s->local_port();
        EXPECT_GE(go_to_server[p], 2) << "both readiness rounds";
        EXPECT_GE(go_from_server[p], 2);
        EXPECT_EQ(shutdowns[p], 1);
        EXPECT_EQ(misc_relayed[p], 1);
        // The quits relayed to it: the first and the second player's, each
        // as often as it was repeated; the last one ended the game.
        EXPECT_EQ(quits_relayed[p], s->quits());
        std::set<std::pair<int, int32_t>> distinct(s->quits().begin(), s->quits().end());
        EXPECT_EQ(distinct, (std::set<std::pair<int, int32_t>>{{r.a->slot(), kFirstQuit},
                                                               {r.c->slot(), kSecondQuit}}));
    }
}

TEST(DissectorE2E, DecodesARecordedGame) {
    if (std::string(LUMDRA_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it): "
                        "the dissector cannot be tested";
    TempDir dir{"lumdra_dissector", 0755};
    const std::string dissector = CopyDissector(dir);
    ASSERT_FALSE(dissector.empty());

    Recording recording;
    ASSERT_NO_FATAL_FAILURE(RecordGame(dir.path(), dissector, recording));
    ExpectCaptureHoldsWhatTheClientsSaw(recording);
    ExpectDirectionChecksumAndExperts(recording);
    ExpectEveryTypeEachWayItTravels(recording);
    ExpectSetupIsTheOptions(recording);
    ExpectClientTicsAreWhatTheClientsMade(recording);
    ExpectTicGroupsAreWhatTheClientsDelivered(recording);
    ExpectTheRestOfTheGame(recording);
}

}  // namespace
