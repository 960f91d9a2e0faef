// The server's events in its game record, on the fake transport and clock:
// each way a slot is freed before the game, quits repeated and the last one
// out, misc packets from their slot's address only, and -A.
#include <gtest/gtest.h>

#include "record/reader.h"
#include "server/handshake.h"
#include "server/recording.h"
#include "tests/support/in_process_game.h"
#include "tests/support/temp_dir.h"
#include "tools/record/record_tool.h"

namespace {

// A server whose record goes to a folder of the test's own.
class Recorded : public InProcessGame {
public:
    void Open(int players, bool addresses = true, int idle_limit = 0) {
        state.settings.player_count = players;
        state.settings.setup.players = static_cast<uint8_t>(players);
        state.settings.idle_limit_seconds = idle_limit;
        state.settings.records_directory = dir.path();
        state.settings.record_addresses = addresses;
        OpenGameRecord(state, 1798180693);
        ASSERT_TRUE(Recording(state.record));
    }

    // Ends and reads back the record.
    LoadedRecord Close() {
        EndGameRecord(state, "over", fake::Now());
        CloseRecord(state.record);
        std::vector<std::string> files = dir.Files();
        EXPECT_EQ(files.size(), 1u);
        int error = 0;
        if (!files.empty()) {
            EXPECT_TRUE(ReadRecordFile(files[0].c_str(), bytes, error));
        }
        return LoadRecord(bytes);
    }

    TempDir dir{"lumdra-recording"};
    std::vector<uint8_t> bytes;
};

TEST(Recording, SlotsFreedBeforeTheGameSayHow) {
    Recorded server;
    server.Open(3, true, 2);
    ASSERT_EQ(server.Join(0), 0);
    ASSERT_EQ(server.Join(1), 1);
    ASSERT_EQ(server.Join(2), 2);
    server.Deliver(QuitPacket(0, 2), 2);  // pulls out
    ASSERT_EQ(server.state.slots[2].state, PS_FREE);
    ASSERT_EQ(server.Join(3), 2);
    // All ready; slot 2 never confirms and the window drops it.
    for (int i = 0; i < 3; ++i) server.Deliver(GoPacket(static_cast<uint8_t>(i)), i == 2 ? 3 : i);
    server.Pass();
    for (int i = 0; i < 2; ++i) server.Deliver(GoPacket(static_cast<uint8_t>(i)), i);
    // A window stays open its passes and at least kConfirmMinMs.
    server.HeardPasses(50, 0, 0);
    fake::AdvanceClock(kConfirmMinMs);
    server.HeardPasses(60, 0, 0);
    ASSERT_EQ(server.state.slots[2].state, PS_FREE);
    // Silent past the idle limit, slot 1 is timed out in the lobby.
    fake::AdvanceClock(1500);
    server.HeardPasses(1, 0, 0);
    fake::AdvanceClock(1000);
    server.Pass();
    ASSERT_EQ(server.state.slots[1].state, PS_FREE);

    LoadedRecord record = server.Close();
    ASSERT_TRUE(RecordComplete(record)) << record.malformed;
    ASSERT_EQ(record.joins.size(), 4u);
    EXPECT_EQ(record.joins[3].slot, 2);
    EXPECT_EQ(record.joins[3].address, fake::Address(3));
    std::vector<std::pair<int, int>> leaves;
    for (const LeaveEvent& l : record.leaves) leaves.push_back({l.slot, l.reason});
    EXPECT_EQ(leaves, (std::vector<std::pair<int, int>>{{2, LEAVE_PULLED_OUT},
                                                        {2, LEAVE_UNCONFIRMED},
                                                        {1, LEAVE_IDLE}}));
    EXPECT_FALSE(record.started);
    EXPECT_FALSE(record.end.game_ran);
    EXPECT_EQ(VerifyRecord(record).status, kToolOk) << VerifyRecord(record).why;
}

TEST(Recording, QuitsAndMiscAsRelayed) {
    Recorded server;
    server.Open(3, false);
    server.Start(3);
    for (int s = 0; s < 3; ++s) server.TicsUpTo(s, 6);
    server.SendPass();
    std::vector<fake::Sent> relayed = server.Deliver(QuitPacket(4, 1), 1);
    ASSERT_FALSE(relayed.empty());
    Bytes quit = QuitPacket(4, 1);
    server.Deliver(quit, 1);                      // again: relayed, changes nothing
    server.Deliver(MiscPacket(0, {7, 8, 9}), 0);  // relayed
    server.Deliver(MiscPacket(0, {1}), 1);        // not slot 0's address
    server.Deliver(QuitPacket(0, 3), 1);          // a slot nobody holds
    for (int s : {0, 2}) server.TicsUpTo(s, 12);
    server.SendPass();
    server.Deliver(QuitPacket(12, 0), 0);
    server.Deliver(QuitPacket(12, 2), 2);  // the last one out
    ASSERT_TRUE(server.state.loop.exit_requested);

    LoadedRecord record = server.Close();
    ASSERT_TRUE(RecordComplete(record)) << record.malformed;
    EXPECT_EQ(record.header.flags & kHeaderNoAddresses, kHeaderNoAddresses);
    for (const JoinEvent& j : record.joins) EXPECT_FALSE(j.has_address);
    EXPECT_EQ(record.start.mask, 0x07);
    struct Quit {
        int slot, kind;
        int32_t leave;
        bool relayed;
        bool operator==(const Quit&) const = default;
    };
    std::vector<Quit> quits;
    for (const QuitEvent& q : record.quits)
        quits.push_back({q.slot, q.kind, q.leave_tic, !q.packet.empty()});
    EXPECT_EQ(quits, (std::vector<Quit>{{1, QUIT_PACKET, 6, true},
                                        {1, QUIT_REPEATED, 6, true},
                                        {0, QUIT_PACKET, 12, true},
                                        {2, QUIT_PACKET, 12, false}}));
    Bytes sent = quit;
    sent[OFS_CHECKSUM] = 0;
    EXPECT_EQ(Bytes(record.quits[1].packet.begin(), record.quits[1].packet.end()), sent);
    ASSERT_EQ(record.misc.size(), 1u);
    EXPECT_EQ(record.misc[0].packet.back(), 9);
    EXPECT_EQ(record.tics.size(), 12u);
    EXPECT_EQ(record.tics[5].mask, 0x07);
    EXPECT_EQ(record.tics[6].mask, 0x05);
    EXPECT_EQ(VerifyRecord(record).status, kToolOk) << VerifyRecord(record).why;
}

// Without -T the game's own traffic is handled without reading the clock,
// yet what it puts on record still carries the time it happened.
TEST(Recording, EventsFromTheGamesOwnTrafficCarryTheirTime) {
    Recorded server;
    server.Open(2);
    const uint64_t opened = server.state.record.opened_ms;
    ASSERT_EQ(server.Join(5), 0);
    fake::AdvanceClock(700);
    server.Deliver(QuitPacket(0, 0), 5);  // pulls out before the game
    ASSERT_EQ(server.state.slots[0].state, PS_FREE);
    const uint64_t pulled_out = fake::Now() - opened;
    server.Start(2);
    for (int s = 0; s < 2; ++s) server.TicsUpTo(s, 4);
    server.SendPass();
    fake::AdvanceClock(5000);
    server.Deliver(MiscPacket(0, {7, 8, 9}), 0);
    const uint64_t misc = fake::Now() - opened;
    fake::AdvanceClock(3000);
    server.Deliver(QuitPacket(4, 1), 1);
    const uint64_t quit = fake::Now() - opened;

    LoadedRecord record = server.Close();
    ASSERT_TRUE(RecordComplete(record)) << record.malformed;
    ASSERT_EQ(record.leaves.size(), 1u);
    EXPECT_EQ(record.leaves[0].reason, LEAVE_PULLED_OUT);
    EXPECT_EQ(record.leaves[0].ms, pulled_out);
    ASSERT_EQ(record.misc.size(), 1u);
    EXPECT_EQ(record.misc[0].ms, misc);
    ASSERT_EQ(record.quits.size(), 1u);
    EXPECT_EQ(record.quits[0].ms, quit);
}

}  // namespace
