// The game record's writer and reader: what is written reads back, a file
// cut anywhere in its last blocks reads up to its last whole block, blocks
// of unknown types and longer bodies are skipped, and a failing or stalled
// disk stops recording with one warning line without ever holding up the
// caller.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "record/reader.h"
#include "record/writer.h"
#include "tests/support/temp_dir.h"
#include "tools/record/record_tool.h"

namespace {

using namespace std::chrono_literals;

const std::string kUrl = "http://example.org/b.wad";

// A record opened in a folder of the test's own, and the events of a short
// four-player game written to it.
struct Recorded {
    TempDir dir{"lumdra-record"};
    GameRecord record;
    std::vector<uint8_t> setup = std::vector<uint8_t>(kSetupMinLength - SETUP_RECORD, 7);

    bool Open(bool addresses = true, RecordWriteFunction write = nullptr) {
        RecordHeaderInfo info{.start_time = 1798180693,
                              .port = 5030,
                              .players = 4,
                              .extra_tics = 2,
                              .addresses = addresses,
                              .server_version = "9.9.9",
                              .setup = setup};
        std::vector<RecordWad> wads{{"a.wad", nullptr}, {"b.wad", &kUrl}};
        return OpenRecord(record, dir.path().c_str(), info, wads, 1000, write);
    }

    // Joins, a start, `tics` tics at one a millisecond, slot 2 quitting at
    // tic 5 and a misc packet.
    void Play(int tics, uint64_t t0 = 1000) {
        for (int s = 0; s < kMaxSlots; ++s)
            RecordJoin(record, t0 + s, s, IPv4Peer(0x7f000001, static_cast<uint16_t>(4000 + s)));
        RecordStart(record, t0 + 10, 0x0f);
        for (int t = 0; t < tics; ++t) {
            if (t == 5) {
                std::array<uint8_t, kQuitLength> quit{9};
                PutHeader(quit, PKT_QUIT, 5);
                PutU8(quit, QUIT_SLOT, 2);
                RecordQuit(record, t0 + 10 + t, 2, QUIT_PACKET, 5, quit);
                std::array<uint8_t, 12> misc{1, PKT_MISC, 0, 0, 0, 0, 0, 0, 0, 1, 42, 43};
                RecordMisc(record, t0 + 10 + t, 1, misc);
            }
            uint8_t mask = t < 5 ? 0x0f : 0x0b;
            std::vector<TicCommand> commands;
            for (int s = 0; s < kMaxSlots; ++s)
                if ((mask >> s) & 1) commands.push_back(Command(s, t));
            RecordTic(record, t0 + 11 + static_cast<uint64_t>(t), t, mask, commands);
            RecordPass(record, t0 + 11 + static_cast<uint64_t>(t));
        }
    }

    static TicCommand Command(int slot, int tic) {
        TicCommand c{};
        for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(slot * 50 + tic + i);
        return c;
    }

    std::vector<uint8_t> Bytes() {
        std::vector<std::string> files = dir.Files();
        std::vector<uint8_t> bytes;
        int error = 0;
        if (files.size() == 1) ReadRecordFile(files[0].c_str(), bytes, error);
        return bytes;
    }
};

TEST(Record, WhatIsWrittenReadsBack) {
    for (bool addresses : {true, false}) {
        Recorded r;
        ASSERT_TRUE(r.Open(addresses));
        r.Play(300);
        EndRecord(r.record, 2000, true, 3, "the game's line");
        CloseRecord(r.record);

        std::vector<std::string> files = r.dir.Files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files[0].find("lumdra-5030-20261225T063813Z.lrec"), std::string::npos);
        std::vector<uint8_t> bytes = r.Bytes();
        LoadedRecord loaded = LoadRecord(bytes);
        ASSERT_TRUE(RecordComplete(loaded)) << loaded.malformed;
        EXPECT_EQ(VerifyRecord(loaded).status, kToolOk) << VerifyRecord(loaded).why;
        EXPECT_EQ(loaded.header.port, 5030);
        EXPECT_EQ(loaded.header.players, 4);
        EXPECT_EQ(loaded.header.extra_tics, 2);
        EXPECT_EQ(loaded.header.version, "9.9.9");
        EXPECT_TRUE(std::equal(loaded.header.setup.begin(), loaded.header.setup.end(),
                               r.setup.begin(), r.setup.end()));
        ASSERT_EQ(loaded.wads.size(), 2u);
        EXPECT_FALSE(loaded.wads[0].has_url);
        EXPECT_EQ(loaded.wads[1].url, kUrl);
        ASSERT_EQ(loaded.joins.size(), 4u);
        EXPECT_EQ(loaded.joins[3].has_address, addresses);
        if (addresses) {
            EXPECT_EQ(loaded.joins[3].address, IPv4Peer(0x7f000001, 4003));
        }
        ASSERT_EQ(loaded.tics.size(), 300u);
        for (int t = 0; t < 300; ++t) {
            const TicEvent& tic = loaded.tics[static_cast<size_t>(t)];
            EXPECT_EQ(tic.tic, t);
            EXPECT_EQ(tic.ms, 11u + static_cast<uint32_t>(t));
            for (int s = 0; s < kMaxSlots; ++s)
                if ((tic.mask >> s) & 1) {
                    EXPECT_EQ(tic.commands[static_cast<size_t>(s)], Recorded::Command(s, t));
                }
        }
        ASSERT_EQ(loaded.quits.size(), 1u);
        EXPECT_EQ(loaded.quits[0].leave_tic, 5);
        EXPECT_EQ(loaded.quits[0].packet[0], 0);  // the checksum byte is not kept
        ASSERT_EQ(loaded.misc.size(), 1u);
        EXPECT_EQ(loaded.misc[0].packet.back(), 43);
        EXPECT_EQ(loaded.end.tics, 300);
        EXPECT_EQ(loaded.end.resends, 3u);
        EXPECT_EQ(loaded.end.text, "the game's line");
    }
}

// Cut at every byte from the start of the last three blocks to the end:
// every whole block before the cut is read, and verify says incomplete.
TEST(Record, AFileCutShortReadsUpToItsLastWholeBlock) {
    Recorded whole;
    ASSERT_TRUE(whole.Open());
    whole.Play(40);
    EndRecord(whole.record, 3000, true, 0, "over");
    CloseRecord(whole.record);
    std::vector<uint8_t> bytes = whole.Bytes();

    // Where each block starts.
    std::vector<size_t> starts;
    RecordCursor cursor{bytes};
    RecordBlock block;
    while (NextRecordBlock(cursor, block)) starts.push_back(block.offset);
    ASSERT_EQ(cursor.stop, RecordStop::kEndOfFile);
    ASSERT_GE(starts.size(), 4u);
    size_t from = starts[starts.size() - 3];
    size_t whole_tics = LoadRecord(bytes).tics.size();
    for (size_t cut = from; cut < bytes.size(); ++cut) {
        std::span<const uint8_t> part(bytes.data(), cut);
        LoadedRecord loaded = LoadRecord(part);
        size_t whole_blocks = 0;
        while (whole_blocks < starts.size() &&
               (whole_blocks + 1 < starts.size() ? starts[whole_blocks + 1] : bytes.size()) <= cut)
            ++whole_blocks;
        EXPECT_EQ(loaded.blocks, whole_blocks) << "cut at " << cut;
        EXPECT_EQ(loaded.stop,
                  cut == starts[whole_blocks] ? RecordStop::kEndOfFile : RecordStop::kCut)
            << "cut at " << cut;
        EXPECT_LE(loaded.tics.size(), whole_tics);
        EXPECT_FALSE(RecordComplete(loaded));
        RecordVerdict verdict = VerifyRecord(loaded);
        EXPECT_EQ(verdict.status, kToolIncomplete) << "cut at " << cut << ": " << verdict.why;
    }
}

// A block appended by a later minor version, of a type this reader does not
// know, and a join with bytes past its known fields.
TEST(Record, UnknownBlocksAndLongerBodiesAreSkipped) {
    Recorded r;
    ASSERT_TRUE(r.Open());
    r.Play(10);
    EndRecord(r.record, 3000, true, 0, "over");
    CloseRecord(r.record);
    std::vector<uint8_t> bytes = r.Bytes();
    LoadedRecord plain = LoadRecord(bytes);

    auto block = [](uint8_t type, std::vector<uint8_t> body) {
        std::vector<uint8_t> out(BK_BODY);
        out[BK_TYPE] = type;
        PutU16(out, BK_LENGTH, static_cast<uint16_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        out.resize(out.size() + 4);
        PutU32(out, out.size() - 4, RecordCrc(std::span(out).first(out.size() - 4)));
        return out;
    };
    std::vector<uint8_t> longer_join(kJoinBodyShort + 20, 0xee);
    PutU32(longer_join, EV_TIME, 5);
    longer_join[JN_SLOT] = 1;
    longer_join[JN_HAS_ADDRESS] = 0;
    std::vector<uint8_t> extra = block(200, {1, 2, 3});
    std::vector<uint8_t> join = block(BLK_JOIN, longer_join);
    // Both go after the header and the wads.
    RecordCursor cursor{bytes};
    RecordBlock b;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextRecordBlock(cursor, b));
    bytes.insert(bytes.begin() + static_cast<long>(cursor.at), join.begin(), join.end());
    bytes.insert(bytes.begin() + static_cast<long>(cursor.at), extra.begin(), extra.end());
    PutU16(bytes, FH_MINOR, 7);

    LoadedRecord loaded = LoadRecord(bytes);
    EXPECT_TRUE(RecordComplete(loaded));
    EXPECT_EQ(loaded.minor, 7);
    EXPECT_EQ(loaded.unknown_blocks, 1u);
    EXPECT_EQ(loaded.joins.size(), plain.joins.size() + 1);
    EXPECT_EQ(loaded.tics.size(), plain.tics.size());
    EXPECT_EQ(VerifyRecord(loaded).status, kToolOk) << VerifyRecord(loaded).why;
}

// What verify finds in a damaged record, one fault each.
TEST(Record, VerifySaysWhichCheckFailed) {
    Recorded r;
    ASSERT_TRUE(r.Open());
    r.Play(20);
    EndRecord(r.record, 3000, true, 0, "over");
    CloseRecord(r.record);
    const std::vector<uint8_t> good = r.Bytes();
    ASSERT_EQ(VerifyRecord(LoadRecord(good)).status, kToolOk);

    // The first and last blocks of a type.
    auto find = [&good](uint8_t type, bool last) {
        RecordCursor cursor{good};
        RecordBlock b, found;
        while (NextRecordBlock(cursor, b)) {
            if (b.type != type) continue;
            found = b;
            if (!last) break;
        }
        return found;
    };
    auto first_of = [&find](uint8_t type) { return find(type, false); };
    auto reseal = [](std::vector<uint8_t>& bytes, const RecordBlock& b) {
        size_t length = b.body.size();
        PutU32(bytes, b.offset + BK_BODY + length,
               RecordCrc(std::span(bytes).subspan(b.offset, BK_BODY + length)));
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        RecordToolStatus status;
    };
    std::vector<Case> cases{
        {"not a record", [](auto& b) { b[0] = 'X'; }, kToolUnreadable},
        {"a newer major", [](auto& b) { PutU16(b, FH_MAJOR, 2); }, kToolUnreadable},
        {"a flipped byte",
         [&](auto& b) { b[first_of(BLK_TICS).offset + BK_BODY + TC_ENTRIES + 5] ^= 1; },
         kToolBadChecksum},
        {"a tic entry past its block",
         [&](auto& b) {
             // Its last entry says 4 slots where it holds 3.
             RecordBlock t = find(BLK_TICS, true);
             size_t last = t.body.size() - TicEntryLength(0x0b);
             b[t.offset + BK_BODY + last + TE_MASK] = 0x0f;
             reseal(b, t);
         },
         kToolMalformed},
        {"tics not from 0",
         [&](auto& b) {
             RecordBlock t = first_of(BLK_TICS);
             PutI32(b, t.offset + BK_BODY + TC_FIRST_TIC, 1);
             reseal(b, t);
         },
         kToolTics},
        {"a quit at another tic",
         [&](auto& b) {
             RecordBlock q = first_of(BLK_QUIT);
             PutI32(b, q.offset + BK_BODY + QT_LEAVE_TIC, 9);
             reseal(b, q);
         },
         kToolInconsistent},
        {"no end", [&](auto& b) { b.resize(first_of(BLK_END).offset); }, kToolIncomplete},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        RecordVerdict verdict = VerifyRecord(LoadRecord(bytes));
        EXPECT_EQ(verdict.status, c.status) << c.what << ": " << verdict.why;
    }
}

// A packet on record is one the server relayed, so none is longer than a
// datagram: a longer one is malformed, and nothing that sends a recorded
// packet (replay) is handed more than its buffer holds.
TEST(Record, APacketLongerThanADatagramIsMalformed) {
    struct Case {
        size_t packet;
        bool ok;
    };
    for (const Case& c :
         {Case{kMaxPacketLength, true}, Case{kMaxPacketLength + 1, false}, Case{60000, false}}) {
        std::vector<uint8_t> misc(MS_PACKET + c.packet, 0);
        MiscEvent m;
        EXPECT_EQ(DecodeMisc(misc, m), c.ok) << c.packet;
        std::vector<uint8_t> quit(QT_PACKET + c.packet, 0);
        QuitEvent q;
        EXPECT_EQ(DecodeQuit(quit, q), c.ok) << c.packet;
        size_t setup = c.packet - SETUP_RECORD;
        std::vector<uint8_t> header(HD_VERSION + 2 + setup, 0);
        PutU16(header, HD_VERSION, static_cast<uint16_t>(setup));
        HeaderEvent h;
        EXPECT_EQ(DecodeHeader(header, h), c.ok) << c.packet;
    }
}

// The loop hands a buffer over once a second, not before (unless it is half
// full).
TEST(Record, ABufferGoesToTheDiskAtLeastOnceASecond) {
    Recorded r;
    ASSERT_TRUE(r.Open());
    size_t opening = r.Bytes().size();
    std::array<TicCommand, 1> one{};
    RecordTic(r.record, 1000, 0, 1, one);
    EXPECT_EQ(RecordDueAt(r.record), 2000u);
    RecordPass(r.record, 1999);
    std::this_thread::sleep_for(50ms);  // nothing may be written meanwhile
    EXPECT_EQ(r.Bytes().size(), opening);
    RecordPass(r.record, 2000);
    for (int i = 0; i < 500 && r.Bytes().size() == opening; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(r.Bytes().size(), opening);
    EXPECT_EQ(RecordDueAt(r.record), UINT64_MAX);
}

// Writes that fail from some byte on: one warning line, recording stops,
// and the file holds whole blocks up to the failure.
std::atomic<size_t> g_room{0};
ssize_t WriteUntilFull(int fd, const void* bytes, size_t length) {
    size_t room = g_room.load();
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t n = std::min(room, length);
    g_room -= n;
    return write(fd, bytes, n);
}

TEST(Record, AFailingWriteStopsRecordingWithOneWarning) {
    Recorded r;
    g_room = 1000;  // the opening and part of the first buffer
    ASSERT_TRUE(r.Open(true, WriteUntilFull));
    testing::internal::CaptureStdout();
    r.Play(30);
    RecordPass(r.record, 5000);
    for (int i = 0; i < 500 && Recording(r.record); ++i) {
        std::this_thread::sleep_for(10ms);
        RecordPass(r.record, 6000 + static_cast<uint64_t>(i) * 2000);
        r.Play(30, 6000 + static_cast<uint64_t>(i) * 2000);  // events after it change nothing
    }
    EndRecord(r.record, 100000, true, 0, "over");
    CloseRecord(r.record);
    std::string err = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Recording(r.record));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("write failed: No space left on device; the game goes on, its record is "
                       "incomplete"),
              std::string::npos)
        << err;
    std::vector<uint8_t> bytes = r.Bytes();
    EXPECT_EQ(bytes.size(), 1000u);
    LoadedRecord loaded = LoadRecord(bytes);
    EXPECT_EQ(VerifyRecord(loaded).status, kToolIncomplete) << VerifyRecord(loaded).why;
}

// Once a write has failed nothing more goes to the disk, so the record asks
// the loop for no more passes: a deadline left in the past would make every
// wait that follows end at once, for the rest of the process's life.
TEST(Record, AFailedWriteLeavesNoDeadlineBehind) {
    Recorded r;
    g_room = 1000;  // the opening and part of the first buffer
    ASSERT_TRUE(r.Open(true, WriteUntilFull));
    testing::internal::CaptureStdout();
    r.Play(30);
    RecordPass(r.record, 5000);  // hands the buffer over; its write fails
    r.Play(30, 5001);            // meanwhile more events fill the other one
    for (int i = 0; i < 500 && Recording(r.record); ++i) {
        std::this_thread::sleep_for(10ms);
        RecordPass(r.record, 5002);
    }
    std::string err = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(Recording(r.record)) << err;
    EXPECT_EQ(RecordDueAt(r.record), UINT64_MAX);
    CloseRecord(r.record);
}

// A disk that does not come back: the caller is never held up, memory stays
// at the two buffers, and recording stops with BLK_LOST once both are full.
std::counting_semaphore<1> g_disk_back{0};
ssize_t StalledWrite(int fd, const void* bytes, size_t length) {
    g_disk_back.acquire();
    g_disk_back.release();
    return write(fd, bytes, length);
}

TEST(Record, ADiskThatFallsBehindNeverHoldsUpTheGame) {
    TempDir dir{"lumdra-record"};
    std::vector<uint8_t> setup(kSetupMinLength - SETUP_RECORD);
    RecordHeaderInfo info{.players = 4, .server_version = "x", .setup = setup};
    GameRecord stalled;
    // The opening goes through; every later write waits for the disk.
    ASSERT_TRUE(OpenRecord(stalled, dir.path().c_str(), info, {}, 0,
                           [](int fd, const void* b, size_t n) -> ssize_t {
                               static std::atomic<int> calls{0};
                               if (calls++ == 0) return write(fd, b, n);
                               return StalledWrite(fd, b, n);
                           }));
    testing::internal::CaptureStdout();
    for (int s = 0; s < kMaxSlots; ++s) RecordJoin(stalled, 0, s, PeerAddress{});
    RecordStart(stalled, 0, 0x0f);
    std::vector<TicCommand> four(4);
    int32_t t = 0;
    // Far more than both buffers hold; each call returns at once.
    for (; t < 20000 && Recording(stalled); ++t) {
        RecordTic(stalled, static_cast<uint64_t>(t), t, 0x0f, four);
        RecordPass(stalled, static_cast<uint64_t>(t));
    }
    std::string err = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Recording(stalled));
    EXPECT_LT(t, 20000);
    EXPECT_GT(t, static_cast<int32_t>(kRecordBufferBytes / TicEntryLength(0x0f)));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("the disk fell behind"), std::string::npos) << err;
    g_disk_back.release();
    EndRecord(stalled, 30000, true, 0, "over");
    CloseRecord(stalled);

    std::vector<std::string> files = dir.Files();
    ASSERT_EQ(files.size(), 1u);
    std::vector<uint8_t> bytes;
    int error = 0;
    ASSERT_TRUE(ReadRecordFile(files[0].c_str(), bytes, error));
    LoadedRecord loaded = LoadRecord(bytes);
    EXPECT_TRUE(loaded.lost);
    EXPECT_FALSE(loaded.ended);
    EXPECT_EQ(loaded.stop, RecordStop::kEndOfFile);
    EXPECT_EQ(static_cast<size_t>(loaded.lost_event.tics), loaded.tics.size());
    EXPECT_EQ(VerifyRecord(loaded).status, kToolIncomplete);
}

// A disk still busy when the process ends: the end waits its time, no
// more, and says the record is incomplete rather than nothing.
std::counting_semaphore<1> g_end_disk_back{0};
TEST(Record, ADiskBusyAtTheEndIsSaidToLeaveTheRecordIncomplete) {
    TempDir dir{"lumdra-record"};
    std::vector<uint8_t> setup(kSetupMinLength - SETUP_RECORD);
    RecordHeaderInfo info{.players = 2, .server_version = "x", .setup = setup};
    GameRecord record;
    // The opening goes through; every later write waits for the disk.
    ASSERT_TRUE(OpenRecord(record, dir.path().c_str(), info, {}, 0,
                           [](int fd, const void* b, size_t n) -> ssize_t {
                               static std::atomic<int> calls{0};
                               if (calls++ > 0) {
                                   g_end_disk_back.acquire();
                                   g_end_disk_back.release();
                               }
                               return write(fd, b, n);
                           }));
    testing::internal::CaptureStdout();
    RecordStart(record, 0, 0x03);
    RecordPass(record, 2000);  // the writer takes it and waits for the disk
    EndRecord(record, 3000, true, 0, "over");
    auto begun = std::chrono::steady_clock::now();
    CloseRecord(record, 200);
    auto waited = std::chrono::steady_clock::now() - begun;
    std::string out = testing::internal::GetCapturedStdout();
    g_end_disk_back.release();  // the writer ends on its own
    EXPECT_LT(waited, 30s);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("the disk did not take the last writes within 200 ms; its record is "
                       "incomplete"),
              std::string::npos)
        << out;
}

TEST(Record, AFolderThatCannotTakeTheFileLeavesTheRecordOff) {
    TempDir dir{"lumdra-record"};
    std::string missing = dir.path() + "/not-there";
    GameRecord record;
    std::vector<uint8_t> setup(kSetupMinLength - SETUP_RECORD);
    RecordHeaderInfo info{.server_version = "x", .setup = setup};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(OpenRecord(record, missing.c_str(), info, {}, 0));
    std::string err = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Recording(record));
    EXPECT_EQ(err, "Record: cannot create a record in " + missing +
                       ": No such file or directory; the game goes on unrecorded\n");
    // Every event is a no-op.
    std::array<TicCommand, 1> one{};
    RecordTic(record, 0, 0, 1, one);
    RecordPass(record, 5000);
    EndRecord(record, 6000, true, 0, "");
    CloseRecord(record);
}

// The CRC every library calls CRC-32, so other readers can check blocks.
TEST(Record, BlocksCarryTheCommonCrc32) {
    const std::string check = "123456789";
    EXPECT_EQ(RecordCrc({reinterpret_cast<const uint8_t*>(check.data()), check.size()}),
              0xCBF43926u);
    EXPECT_EQ(RecordCrc({}), 0u);
}

TEST(Record, FileNamesNeverCollide) {
    EXPECT_EQ(RecordFileName(5030, 1798180693, 0), "lumdra-5030-20261225T063813Z.lrec");
    EXPECT_EQ(RecordFileName(7, 0, 2), "lumdra-7-19700101T000000Z-2.lrec");
    TempDir dir{"lumdra-record"};
    std::vector<uint8_t> setup(kSetupMinLength - SETUP_RECORD);
    RecordHeaderInfo info{.start_time = 10, .port = 9, .server_version = "x", .setup = setup};
    std::array<GameRecord, 3> records;
    for (GameRecord& record : records)
        ASSERT_TRUE(OpenRecord(record, dir.path().c_str(), info, {}, 0));
    for (GameRecord& record : records) CloseRecord(record);
    EXPECT_EQ(dir.Files().size(), 3u);
}

}  // namespace
