// The wire format: checksum, little-endian fields, the setup record and the
// PKT_SETUP layout.
#include <gtest/gtest.h>

#include <vector>

#include "net/protocol.h"
#include "server/join.h"

TEST(Checksum, SumsBytesAfterTheFirstAndWraps) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t sum;
    } cases[] = {
        {{0x55}, 0},                       // one byte: nothing to sum
        {{0xFF, 0x80, 0x80, 0x01}, 0x01},  // 0x101 wraps to 0x01
        {{0x00, 1, 2, 3, 4, 5, 6, 7}, 28},
        {std::vector<uint8_t>(300, 0xFF), static_cast<uint8_t>(299 * 0xFF)},
    };
    for (const Case& c : cases) EXPECT_EQ(PacketChecksum(c.bytes), c.sum);
}

TEST(Fields, AreLittleEndianAndSigned) {
    std::vector<uint8_t> p(8);
    PutI32(p, 4, -2);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}), p);
    EXPECT_EQ(GetI32(p, 4), -2);
    PutI32(p, 4, 0x01020304);
    EXPECT_EQ(p[4], 0x04);
    EXPECT_EQ(p[7], 0x01);
    PutI16(p, 0, -1);
    EXPECT_EQ(GetI16(p, 0), -1);
    PutI16(p, 0, 300);
    EXPECT_EQ(p[0], 0x2C);
    EXPECT_EQ(p[1], 0x01);
}

TEST(Fields, HasBytesGuardsTheEnd) {
    EXPECT_TRUE(HasBytes(10, 8, 2));
    EXPECT_FALSE(HasBytes(9, 8, 2));
    EXPECT_FALSE(HasBytes(5, 8, 0));
    EXPECT_FALSE(HasBytes(10, SIZE_MAX, 2));
}

TEST(SetupRecord, DefaultsSitAtTheirOffsets) {
    std::vector<uint8_t> r(kSetupRecordLength, 0xEE);
    PutSetupRecord(r, SetupRecord{});
    std::vector<uint8_t> expected(kSetupRecordLength, 0);
    expected[0] = 2;   // players
    expected[2] = 1;   // skill
    expected[3] = 1;   // e
    expected[4] = 1;   // l
    expected[6] = 17;  // compatibility level
    expected[7] = 1;   // t
    for (int i : {0, 1, 3, 5, 9, 14, 21, 22, 23, 24}) expected[9 + i] = 1;
    expected[9 + 19] = 128;
    EXPECT_EQ(r, expected);
}

TEST(SetupRecord, TimeStampIsMostSignificantByteFirst) {
    SetupRecord r;
    PutStartTimeStamp(r, 0x1'A1B2C3D4LL);  // only the low 32 bits are kept
    EXPECT_EQ(r.game_options[10], 0xA1);
    EXPECT_EQ(r.game_options[11], 0xB2);
    EXPECT_EQ(r.game_options[12], 0xC3);
    EXPECT_EQ(r.game_options[13], 0xD4);
    EXPECT_EQ(r.game_options[9], 1);
    EXPECT_EQ(r.game_options[14], 1);
}

TEST(SetupPacket, WithoutWadsIs83BytesEndingInZero) {
    ServerSettings settings;
    std::vector<uint8_t> out(kMaxPacketLength, 0xEE);
    size_t n = BuildSetupPacket(out, settings, 3);
    ASSERT_EQ(n, 83u);
    EXPECT_EQ(out[OFS_TYPE], PKT_SETUP);
    EXPECT_EQ(GetI32(out, OFS_TIC), 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[SETUP_RECORD + SR_YOUR_PLAYER], 3);
    EXPECT_EQ(out[SETUP_RECORD + SR_WAD_COUNT], 0);
    EXPECT_EQ(out[82], 0);
}

TEST(SetupPacket, WadNamesStartAtTheRecordsLastByte) {
    ServerSettings settings;
    settings.wads = {{"a.wad", std::nullopt}, {"b.wad", std::string("mirror/b.zip")}};
    std::vector<uint8_t> out(kMaxPacketLength, 0xEE);
    size_t n = BuildSetupPacket(out, settings, 1);
    ASSERT_EQ(n, 95u);
    EXPECT_EQ(out[SETUP_RECORD + SR_WAD_COUNT], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[82])), "a.wad");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[88])), "b.wad");
    EXPECT_EQ(out[93], 0);
    EXPECT_EQ(out[94], 0);  // the byte after the last name holds no leftovers
}
