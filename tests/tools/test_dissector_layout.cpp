// The Wireshark dissector keeps its own copy of the wire format in one table
// near its top. These tests load that table with a plain Lua interpreter and
// compare it with net/protocol.h, so a change to the header that is not made
// in the dissector fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "net/protocol.h"
#include "settings/config.h"

namespace {

// Every constant of the header, by the name both files use.
// clang-format off
#define WIRE(name) {#name, static_cast<long>(name)}
const std::map<std::string, long> kWireFormat = {
    WIRE(kMaxPacketLength), WIRE(kMaxSlots),
    WIRE(OFS_CHECKSUM), WIRE(OFS_TYPE), WIRE(OFS_RESERVED0), WIRE(OFS_RESERVED1), WIRE(OFS_TIC),
    WIRE(kHeaderLength),
    WIRE(PKT_JOIN), WIRE(PKT_SETUP), WIRE(PKT_GO), WIRE(PKT_CLIENT_TICS), WIRE(PKT_SERVER_TICS),
    WIRE(PKT_RESEND), WIRE(PKT_MISC), WIRE(PKT_QUIT), WIRE(PKT_SHUTDOWN), WIRE(PKT_WAD),
    WIRE(PKT_BACKOFF), WIRE(kPacketTypeCount),
    WIRE(kTicCommandLength),
    WIRE(JOIN_SLOT), WIRE(kJoinLength),
    WIRE(SETUP_RECORD), WIRE(SETUP_WAD_NAMES), WIRE(kSetupMinLength),
    WIRE(GO_SLOT), WIRE(kGoLength),
    WIRE(CLIENT_TICS_COUNT), WIRE(CLIENT_TICS_SLOT), WIRE(CLIENT_TICS_COMMANDS),
    WIRE(SERVER_TICS_COUNT), WIRE(SERVER_TICS_GROUPS), WIRE(kMaxTicsPerPacket),
    WIRE(kServerTicsEntryLength),
    WIRE(RESEND_SLOT), WIRE(kResendLength),
    WIRE(MISC_SLOT), WIRE(kMiscMinLength),
    WIRE(QUIT_SLOT), WIRE(kQuitLength),
    WIRE(WAD_SLOT), WIRE(WAD_REQUEST_NAME), WIRE(WAD_REPLY_NAME), WIRE(kWadRequestMinLength),
    WIRE(kWadEmptyReplyLength),
    WIRE(kSetupRecordLength), WIRE(SR_PLAYERS), WIRE(SR_YOUR_PLAYER), WIRE(SR_SKILL),
    WIRE(SR_OPT_E), WIRE(SR_OPT_L), WIRE(SR_MODE), WIRE(SR_COMPATIBILITY_LEVEL), WIRE(SR_OPT_T),
    WIRE(SR_EXTRA_TICS), WIRE(SR_GAME_OPTIONS), WIRE(kGameOptionCount), WIRE(SR_WAD_COUNT),
    WIRE(SR_WAD_NAMES),
    WIRE(OPTION_FLAG_R), WIRE(OPTION_FLAG_F), WIRE(OPTION_FLAG_N), WIRE(OPTION_TIMESTAMP),
};
// clang-format on
#undef WIRE

struct DissectorTables {
    bool loaded = false;
    std::string error;
    std::map<std::string, long> layout;
    std::map<long, std::string> option_keys;
    std::map<long, std::string> types;  // code: "NAME MIN_LENGTH TAKEN_FROM"
};

// Runs the dump script on the dissector and reads its lines.
DissectorTables LoadDissectorTables() {
    DissectorTables out;
    std::string command = std::string("'") + LUMDRA_LUA + "' '" + LUMDRA_LAYOUT_SCRIPT + "' '" +
                          LUMDRA_DISSECTOR + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        out.error = "cannot run " + command;
        return out;
    }
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    int status = pclose(pipe);
    if (status != 0) {
        out.error = command + " failed:\n" + text;
        return out;
    }
    std::istringstream lines(text);
    std::string kind, name, value;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        if (!(words >> kind >> name >> value)) {
            out.error = "unexpected line: " + line;
            return out;
        }
        if (kind == "layout") {
            out.layout[name] = std::stol(value);
        } else if (kind == "option") {
            out.option_keys[std::stol(name)] = value;
        } else if (kind == "type") {
            std::string length, from;
            if (!(words >> length >> from)) {
                out.error = "unexpected line: " + line;
                return out;
            }
            out.types[std::stol(name)] = value + " " + length + " " + from;
        } else {
            out.error = "unexpected line: " + line;
            return out;
        }
    }
    out.loaded = true;
    return out;
}

class DissectorLayout : public testing::Test {
protected:
    void SetUp() override {
        if (std::string(LUMDRA_LUA).empty())
            GTEST_SKIP() << "lua5.2 is not installed (scripts/install-deps.sh installs it): "
                            "the dissector's layout cannot be checked";
        tables_ = LoadDissectorTables();
        ASSERT_TRUE(tables_.loaded) << tables_.error;
    }
    DissectorTables tables_;
};

TEST_F(DissectorLayout, EveryOffsetLengthAndTypeCodeEqualsTheHeaders) {
    for (const auto& [name, value] : kWireFormat) {
        auto it = tables_.layout.find(name);
        if (it == tables_.layout.end()) {
            ADD_FAILURE() << name << " (" << value << ") is missing from the dissector's table";
            continue;
        }
        EXPECT_EQ(it->second, value)
            << name << ": the dissector says " << it->second << ", net/protocol.h says " << value;
    }
    for (const auto& [name, value] : tables_.layout)
        EXPECT_TRUE(kWireFormat.count(name)) << "the dissector's table has " << name << " = "
                                             << value << ", which net/protocol.h does not define";
}

// The packet-type table drives the server's length check, drop names and
// stranger rule; the dissector's copy of it must say the same.
TEST_F(DissectorLayout, PacketTypeRowsEqualTheHeaders) {
    auto from_word = [](TakenFrom from) {
        switch (from) {
            case TakenFrom::kNobody: return "nobody";
            case TakenFrom::kSlotHolder: return "slot_holder";
            case TakenFrom::kAnyoneBeforeGame: return "anyone_before_game";
            case TakenFrom::kAnyone: return "anyone";
        }
        return "?";
    };
    EXPECT_EQ(tables_.types.size(), kPacketTypes.size());
    for (const PacketTypeRow& row : kPacketTypes) {
        std::string want = std::string(row.name) + " " + std::to_string(row.min_length) + " " +
                           from_word(row.taken_from);
        auto it = tables_.types.find(row.type);
        if (it == tables_.types.end()) {
            ADD_FAILURE() << row.name << " has no row in the dissector";
            continue;
        }
        EXPECT_EQ(it->second, want) << "type " << static_cast<int>(row.type);
    }
}

// Row t of the table is type t, so a lookup by type byte is an index.
TEST(PacketTypeTable, RowsAreInTypeOrder) {
    for (size_t t = 0; t < kPacketTypes.size(); ++t) EXPECT_EQ(kPacketTypes[t].type, t);
}

// A constant added to the header must be added to the comparison above (and
// so to the dissector).
TEST(DissectorLayoutCoverage, EveryConstantOfTheHeaderIsCompared) {
    std::ifstream header(std::string(LUMDRA_SOURCE_DIR) + "/net/protocol.h");
    ASSERT_TRUE(header) << "cannot read net/protocol.h";
    std::stringstream text;
    text << header.rdbuf();
    const std::string source = text.str();

    std::set<std::string> names;
    const std::regex constant(R"(inline\s+constexpr\s+[\w:]+\s+(\w+)\s*=)");
    const std::regex enumerator(R"(\b(PKT_\w+)\s*=\s*\d+)");
    for (const std::regex& pattern : {constant, enumerator})
        for (auto it = std::sregex_iterator(source.begin(), source.end(), pattern);
             it != std::sregex_iterator(); ++it)
            names.insert((*it)[1].str());

    EXPECT_GE(names.size(), 60u) << "the header no longer looks as expected";
    for (const std::string& name : names)
        EXPECT_TRUE(kWireFormat.count(name))
            << name << " is defined in net/protocol.h but not compared with the dissector";
}

// The dissector labels each option byte with the configuration key that
// sets it.
TEST_F(DissectorLayout, OptionLabelsAreTheConfigurationKeys) {
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
        auto it = tables_.option_keys.find(static_cast<long>(i));
        if (kConfigKeys[i] == kNoSuchConfigItem) {
            EXPECT_TRUE(it == tables_.option_keys.end())
                << "option " << i << " has no key, the dissector calls it " << it->second;
        } else if (it == tables_.option_keys.end()) {
            ADD_FAILURE() << "option " << i << " (" << kConfigKeys[i] << ") has no label";
        } else {
            EXPECT_EQ(it->second, kConfigKeys[i]) << "option " << i;
        }
    }
    for (const auto& [index, key] : tables_.option_keys)
        EXPECT_TRUE(index >= 0 && static_cast<size_t>(index) < kConfigKeyCount)
            << "the dissector labels option " << index << " " << key;
}

}  // namespace
