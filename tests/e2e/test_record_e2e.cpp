// Game records (-R) on the built server: a lossy four-player game recorded
// whole, its dump equal to what every client received, its replay played to
// the test client; and a folder that cannot be written, a full file system
// and a write error mid-game, each leaving the game running with one
// warning line.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/sim_client.h"
#include "record/reader.h"
#include "record/writer.h"
#include "tests/support/lossy_proxy.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Args = std::vector<std::string>;

// A shipped program run to its end: its exit status, and what it wrote.
struct ProgramRun {
    std::optional<int> status;
    std::string out, err;
};
ProgramRun RunProgram(const std::string& program, const Args& args,
                      std::chrono::milliseconds timeout) {
    ServerProcess process;
    process.UseProgram(program);
    ProgramRun run;
    if (!process.Start(args)) return run;
    run.status = process.WaitExit(timeout);
    run.out = process.Text(Stream::Out);
    run.err = process.Text(Stream::Err);
    return run;
}

// The tic lines of `lumdra_record dump`, taken apart: tic number, slots and
// commands, as groups a client receives.
std::vector<std::vector<ServerTicEntry>> DumpedTics(const std::string& dump, size_t first = 0) {
    std::vector<std::vector<ServerTicEntry>> tics;
    std::istringstream lines(dump);
    std::string line;
    const std::regex tic_line(
        R"(^\{"type":"tic","tic":(\d+),"ms":\d+,"slots":\[([0-9,]*)\],"commands":\[(.*)\]\}$)");
    for (int i = 0; i < 10000000 && std::getline(lines, line); ++i) {
        std::smatch m;
        if (!std::regex_match(line, m, tic_line)) continue;
        EXPECT_EQ(std::stoul(m[1]), first + tics.size()) << line;
        std::vector<ServerTicEntry> group;
        std::string slots = m[2], commands = m[3];
        std::regex hex("\"([0-9a-f]{16})\"");
        auto command = std::sregex_iterator(commands.begin(), commands.end(), hex);
        for (size_t at = 0; at < slots.size(); at += 2, ++command) {
            ServerTicEntry entry{static_cast<uint8_t>(slots[at] - '0'), {}};
            std::string digits = (*command)[1];
            for (size_t b = 0; b < kTicCommandLength; ++b)
                entry.command[b] =
                    static_cast<uint8_t>(std::stoul(digits.substr(2 * b, 2), nullptr, 16));
            group.push_back(entry);
        }
        tics.push_back(group);
    }
    return tics;
}

LoadedRecord Load(const std::string& path, std::vector<uint8_t>& bytes) {
    int error = 0;
    EXPECT_TRUE(ReadRecordFile(path.c_str(), bytes, error)) << path;
    return LoadRecord(bytes);
}

// Four players through lossy links with two extra tics: one quits at tic
// 150, one falls silent at tic 100 and is timed out, misc packets go round,
// lost tics are sent again. Everything the clients were relayed is in the
// record, and a replay of it gives the test client every tic again.
TEST(RecordE2E, ALossyGameIsRecordedWholeAndReplayed) {
    TempDir dir{"lumdra-record-e2e"};
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "4", "-x", "2", "-T", "2", "-R", dir.path()}));
    FaultSettings faults{.loss = 0.05, .duplicate = 0.05, .reorder = 0.05, .max_delay_ms = 2};
    std::vector<std::unique_ptr<LossyProxy>> links;
    std::vector<std::unique_ptr<SimClient>> owned;
    const std::vector<int32_t> quit_tics{400, 150, INT32_MAX, 400};
    for (size_t i = 0; i < quit_tics.size(); ++i) {
        links.push_back(std::make_unique<LossyProxy>(server.port(), 27 + i, faults));
        owned.push_back(std::make_unique<SimClient>(
            SimClientConfig{.server_port = links.back()->port(), .quit_tic = quit_tics[i]}));
    }
    std::vector<SimClient*> clients;
    for (auto& c : owned) clients.push_back(c.get());
    SimClient& silent = *clients[2];
    ASSERT_TRUE(RunSimClients(
        clients, [&] { return silent.received_up_to() >= 100; }, 60s));

    // The others go on; the silent one holds the game until it times out.
    std::vector<SimClient*> playing{clients[0], clients[1], clients[3]};
    Bytes misc = MiscPacket(static_cast<uint8_t>(clients[0]->slot()), {0x11, 0x22, 0x33});
    int misc_sent = 0;
    std::optional<int> status;
    ASSERT_TRUE(RunSimClients(
        playing,
        [&] {
            if (misc_sent < 20 && clients[0]->received_up_to() > 120 + 10 * misc_sent) {
                clients[0]->Send(misc);
                ++misc_sent;
            }
            return (status = server.WaitExit(0ms)).has_value();
        },
        90s));
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "timed out at tic"));
    std::optional<std::string> game_over = server.WaitForLine(Stream::Out, "Game over: ");
    ASSERT_TRUE(game_over);
    EXPECT_EQ(server.Text(Stream::Out).find("Record:"), std::string::npos);

    std::vector<std::string> files = dir.Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string& file = files[0];
    EXPECT_NE(file.find("lumdra-" + std::to_string(server.port()) + "-"), std::string::npos);

    ProgramRun verify = RunProgram(LUMDRA_RECORD_PATH, {"verify", file}, 30s);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

    // The record's tics are what every client received, tic by tic.
    ProgramRun dump = RunProgram(LUMDRA_RECORD_PATH, {"dump", file}, 30s);
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::vector<std::vector<ServerTicEntry>> dumped = DumpedTics(dump.out);
    for (const SimClient* c : clients) {
        ASSERT_LE(static_cast<size_t>(c->received_up_to()), dumped.size());
        for (int32_t t = 0; t < c->received_up_to(); ++t)
            ASSERT_EQ(c->received()[static_cast<size_t>(t)], dumped[static_cast<size_t>(t)])
                << "player " << c->slot() << " tic " << t;
        EXPECT_EQ(c->counts().mismatches, 0);
    }
    EXPECT_GE(dumped.size(), 400u);

    std::vector<uint8_t> bytes;
    LoadedRecord record = Load(file, bytes);
    ASSERT_TRUE(RecordComplete(record));
    EXPECT_EQ(record.header.players, 4);
    EXPECT_EQ(record.header.extra_tics, 2);
    EXPECT_EQ(record.joins.size(), 4u);
    EXPECT_EQ(record.start.mask, 0x0f);
    EXPECT_EQ(record.tics.size(), dumped.size());
    bool quit_seen = false, timeout_seen = false;
    for (const QuitEvent& q : record.quits) {
        if (q.kind == QUIT_PACKET && q.slot == clients[1]->slot()) {
            EXPECT_EQ(q.leave_tic, 150);
            quit_seen = true;
        }
        if (q.kind == QUIT_TIMEOUT) {
            EXPECT_EQ(q.slot, silent.slot());
            timeout_seen = true;
        }
    }
    EXPECT_TRUE(quit_seen);
    EXPECT_TRUE(timeout_seen);
    ASSERT_FALSE(record.misc.empty());
    Bytes relayed = misc;
    relayed[OFS_CHECKSUM] = 0;
    for (const MiscEvent& m : record.misc) {
        EXPECT_EQ(m.slot, clients[0]->slot());
        EXPECT_EQ(Bytes(m.packet.begin(), m.packet.end()), relayed);
    }
    EXPECT_GT(record.end.resends, 0u);
    EXPECT_EQ("Game over: " + std::string(record.end.text), *game_over);

    // The replay, played to the test client, which checks every tic.
    ServerProcess replay;
    replay.UseProgram(LUMDRA_RECORD_PATH);
    int port = FreeUdpPort();
    ASSERT_TRUE(replay.Start({"replay", "--port", std::to_string(port), "--speed", "0", file}));
    ASSERT_TRUE(replay.WaitForLine(Stream::Out, "Replaying on port"));
    ProgramRun watch =
        RunProgram(LUMDRA_TESTCLIENT_PATH, {"-R", file, "127.0.0.1", std::to_string(port)}, 120s);
    EXPECT_EQ(watch.status, 0) << watch.out << watch.err;
    EXPECT_NE(watch.out.find("every player received all " + std::to_string(record.tics.size()) +
                             " tics as recorded"),
              std::string::npos)
        << watch.out;
    EXPECT_EQ(replay.WaitExit(30s), 0);

    // A record that differs in one command byte of tic 200: the replay of
    // the real one no longer matches it.
    std::vector<uint8_t> tampered = bytes;
    RecordCursor cursor{tampered};
    RecordBlock block;
    bool changed = false;
    while (!changed && NextRecordBlock(cursor, block)) {
        TicCursor tics;
        if (block.type != BLK_TICS || !StartTics(block.body, tics)) continue;
        TicEvent tic;
        for (size_t at = tics.at; NextTic(tics, tic); at = tics.at) {
            if (tic.tic != 200) continue;
            size_t command = block.offset + BK_BODY + at + TE_COMMANDS;
            tampered[command] ^= 0x40;
            size_t length = block.body.size();
            PutU32(tampered, block.offset + BK_BODY + length,
                   RecordCrc(std::span(tampered).subspan(block.offset, BK_BODY + length)));
            changed = true;
            break;
        }
    }
    ASSERT_TRUE(changed);
    std::string tampered_file = dir.path() + "/tampered.lrec";
    {
        FILE* out = std::fopen(tampered_file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(tampered.data(), 1, tampered.size(), out), tampered.size());
        std::fclose(out);
    }
    ServerProcess again;
    again.UseProgram(LUMDRA_RECORD_PATH);
    port = FreeUdpPort();
    ASSERT_TRUE(again.Start({"replay", "--port", std::to_string(port), "--speed", "0", file}));
    ASSERT_TRUE(again.WaitForLine(Stream::Out, "Replaying on port"));
    watch = RunProgram(LUMDRA_TESTCLIENT_PATH,
                       {"-R", tampered_file, "127.0.0.1", std::to_string(port)}, 120s);
    EXPECT_EQ(watch.status, 1) << watch.out << watch.err;
    EXPECT_NE(watch.out.find("tic 200 differs from the record"), std::string::npos) << watch.out;
    EXPECT_EQ(again.WaitExit(30s), 0);

    // One range of tics, as dumped whole; the summary.
    ProgramRun range = RunProgram(LUMDRA_RECORD_PATH, {"dump", "--tics", "100-102", file}, 30s);
    ASSERT_EQ(range.status, 0) << range.err;
    std::vector<std::vector<ServerTicEntry>> three = DumpedTics(range.out, 100);
    ASSERT_EQ(three.size(), 3u) << range.out;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(three[i], dumped[100 + i]);
    ProgramRun show = RunProgram(LUMDRA_RECORD_PATH, {"show", file}, 30s);
    ASSERT_EQ(show.status, 0) << show.err;
    for (const std::string& line : std::vector<std::string>{
             "complete", "Game: 4 players, 2 extra tics",
             "Quit: slot " + std::to_string(clients[1]->slot()) + " at tic 150 (quit)",
             "Quit: slot " + std::to_string(silent.slot()) + " at tic ",
             "Resends served: " + std::to_string(record.end.resends), std::string(*game_over)})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n" << show.out;
    for (const Args& bad : {Args{"dump", "--tics", "9-3", file}, Args{"verify"},
                            Args{"replay", "--speed", "-1", file}, Args{"play", file}})
        EXPECT_EQ(RunProgram(LUMDRA_RECORD_PATH, bad, 30s).status, 1) << bad[0];
}

// A record whose tics do not run from 0 (a damaged file whose checksums
// still hold) is refused: replay sends the tics by number.
TEST(RecordE2E, AReplayRefusesTicsThatDoNotRunFromZero) {
    TempDir dir{"lumdra-record-gap"};
    std::vector<uint8_t> setup(kSetupMinLength - SETUP_RECORD);
    RecordHeaderInfo info{.players = 2, .server_version = "x", .setup = setup};
    GameRecord record;
    ASSERT_TRUE(OpenRecord(record, dir.path().c_str(), info, {}, 0));
    for (int s = 0; s < 2; ++s) RecordJoin(record, 0, s, IPv4Peer(0x7f000001, 4000));
    RecordStart(record, 0, 0x03);
    std::vector<TicCommand> two(2);
    for (int32_t t = 0; t < 10; ++t) RecordTic(record, static_cast<uint64_t>(t), t, 0x03, two);
    EndRecord(record, 10, true, 0, "over");
    CloseRecord(record);
    std::vector<std::string> files = dir.Files();
    ASSERT_EQ(files.size(), 1u);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(Load(files[0], bytes).tics.size(), 10u);

    // The tic block now starts at tic 5, its checksum made good again.
    RecordCursor cursor{bytes};
    cursor.at = kFileHeaderLength;
    RecordBlock block;
    size_t tics_at = SIZE_MAX;
    for (int i = 0; i < 100 && tics_at == SIZE_MAX && NextRecordBlock(cursor, block); ++i)
        if (block.type == BLK_TICS) tics_at = block.offset;
    ASSERT_NE(tics_at, SIZE_MAX);
    std::span<uint8_t> all(bytes);
    size_t body = GetU16(all, tics_at + BK_LENGTH);
    PutI32(all, tics_at + BK_BODY + TC_FIRST_TIC, 5);
    PutU32(all, tics_at + BK_BODY + body, RecordCrc(all.subspan(tics_at, BK_BODY + body)));
    std::string file = dir.path() + "/gap.lrec";
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_EQ(Load(file, bytes).tics.front().tic, 5);

    ProgramRun run =
        RunProgram(LUMDRA_RECORD_PATH,
                   {"replay", "--port", "0", "--bind", "127.0.0.1", "--clients", "1", file}, 30s);
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    EXPECT_NE(run.err.find("tic 5 where tic 0 was due"), std::string::npos) << run.err;
}

// Played at the recorded pace times --speed: a replay of a game of about
// two seconds at four times its pace takes at least a third of a second and
// at --speed 0.5 at least three seconds, whatever the machine.
TEST(RecordE2E, AReplayKeepsTheRecordedPace) {
    TempDir dir{"lumdra-record-e2e"};
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "1", "-R", dir.path()}));
    SimClient player({.server_port = server.port(), .quit_tic = 70, .tic_interval = 28ms});
    ASSERT_TRUE(RunSimClients(
        {&player}, [&] { return player.shut_down(); }, 60s));
    ASSERT_EQ(server.WaitExit(10s), 0);
    ASSERT_EQ(dir.Files().size(), 1u);
    const std::string file = dir.Files()[0];
    for (auto [speed, at_least] : {std::pair{"4", 330ms}, std::pair{"0.5", 3000ms}}) {
        ServerProcess replay;
        replay.UseProgram(LUMDRA_RECORD_PATH);
        int port = FreeUdpPort();
        ASSERT_TRUE(
            replay.Start({"replay", "--port", std::to_string(port), "--speed", speed, file}));
        ASSERT_TRUE(replay.WaitForLine(Stream::Out, "Replaying on port"));
        SimClient watcher({.server_port = port});
        ASSERT_TRUE(RunSimClients(
            {&watcher}, [&] { return watcher.started(); }, 30s));
        auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(RunSimClients(
            {&watcher}, [&] { return watcher.received_up_to() >= 70; }, 60s));
        EXPECT_GE(std::chrono::steady_clock::now() - began, at_least) << "speed " << speed;
        EXPECT_TRUE(RunSimClients(
            {&watcher}, [&] { return watcher.shut_down(); }, 30s));
        EXPECT_EQ(replay.WaitExit(30s), 0);
    }
}

// How a case makes writing fail, and whether the game runs before it does.
struct FailureCase {
    const char* name;
    bool needs_root;
    bool mid_game;  // the warning comes while the game runs
    const char* warning;
};

// A folder of the test's own that the server cannot or may not fill.
class FailingRecords : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailingRecords, LeaveTheGameRunningWithOneWarning) {
    const FailureCase& c = GetParam();
    if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir{"lumdra-i27-records"};
    ASSERT_FALSE(dir.path().empty());
    ServerProcess server;
    std::string records = dir.path();
    bool mounted = false;
    std::string name = c.name;
    if (name == "read-only folder") {
        ASSERT_EQ(chmod(records.c_str(), 0555), 0);
        // Root writes anywhere: the server runs as nobody instead.
        if (geteuid() == 0)
            server.RunUnder({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else if (name == "full file system") {
        if (mount("lumdra-i27-full", records.c_str(), "tmpfs", 0, "size=8k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    } else {
        // Writes past 6000 bytes fail (with SIGXFSZ, which the server ignores).
        server.RunUnder({"prlimit", "--fsize=6000"});
    }
    struct Unmount {
        bool on;
        std::string path;
        ~Unmount() {
            if (on) umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mounted, records};

    ASSERT_TRUE(server.StartOnFreePort({"-N", "2", "-R", records}));
    // About four seconds of game, so flushes come while it runs.
    std::vector<std::unique_ptr<SimClient>> owned;
    std::vector<SimClient*> clients;
    for (int32_t quit : {1000, 1000}) {
        owned.push_back(std::make_unique<SimClient>(
            SimClientConfig{.server_port = server.port(), .quit_tic = quit, .tic_interval = 4ms}));
        clients.push_back(owned.back().get());
    }
    bool warned_in_game = false;
    std::optional<int> status;
    ASSERT_TRUE(RunSimClients(
        clients,
        [&] {
            status = server.WaitExit(0ms);
            if (!status && server.Text(Stream::Out).find("Record:") != std::string::npos &&
                clients[0]->started() && clients[0]->received_up_to() < 1000)
                warned_in_game = true;
            return status.has_value();
        },
        90s));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(LockstepFaults(clients, 1000), "");
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "Game over: "));
    std::vector<std::string> warnings;
    for (const std::string& line : server.Lines(Stream::Out))
        if (line.find("Record:") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << server.Text(Stream::Out);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    if (c.mid_game) {
        EXPECT_TRUE(warned_in_game);
    }

    // What was written reads up to its last whole block, and says it is
    // incomplete.
    for (const std::string& file : dir.Files()) {
        ProgramRun verify = RunProgram(LUMDRA_RECORD_PATH, {"verify", file}, 30s);
        EXPECT_EQ(verify.status, 7) << verify.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Record, FailingRecords,
    ::testing::Values(FailureCase{"read-only folder", false, false, "the game goes on unrecorded"},
                      FailureCase{"full file system", true, true,
                                  "write failed: No space left on device; the game goes on"},
                      FailureCase{"file size limit", false, true,
                                  "write failed: File too large; the game goes on"}),
    [](const auto& param) {
        std::string name = param.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
