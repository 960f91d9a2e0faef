// The configuration reader in process: small files in, the whole setup
// record compared with what each file should give.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "client/packets.h"
#include "console/console.h"
#include "settings/config.h"
#include "tests/support/config_text.h"

namespace {

struct ReadResult {
    SetupRecord setup;
    std::string out;
};

ReadResult ReadText(const std::string& text, int verbosity = 0) {
    ReadResult r;
    testing::internal::CaptureStdout();
    ReadConfigText(text, r.setup, verbosity);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

constexpr size_t kPlaceholderIndexes[] = {1, 3, 4, 6, 7, 8, 10, 11, 12, 13, 16, 17, 18, 19, 53, 54};

TEST(ConfigKeys, TableHasTheKeysAtTheirIndexes) {
    EXPECT_EQ(kConfigKeys[0], "monsters_remember");
    EXPECT_EQ(kConfigKeys[5], "player_bobbing");
    EXPECT_EQ(kConfigKeys[9], "demo_insurance");
    EXPECT_EQ(kConfigKeys[14], "monster_infighting");
    EXPECT_EQ(kConfigKeys[20], "monster_backing");
    EXPECT_EQ(kConfigKeys[26], "comp_telefrag");
    EXPECT_EQ(kConfigKeys[48], "comp_666");
    EXPECT_EQ(kConfigKeys[52], "comp_translucency");
    EXPECT_EQ(kConfigKeys[58], "comp_reservedlineflag");
    size_t placeholders = 0;
    for (std::string_view key : kConfigKeys) placeholders += key == kNoSuchConfigItem;
    EXPECT_EQ(placeholders, 16u);
    for (size_t i : kPlaceholderIndexes) EXPECT_EQ(kConfigKeys[i], kNoSuchConfigItem) << i;
}

struct FileCase {
    const char* label;
    std::string text;
    std::function<void(SetupRecord&)> expect;
};

TEST(ConfigFile, SettingsLandInTheirBytes) {
    const std::vector<FileCase> cases = {
        {"empty file", "", [](SetupRecord&) {}},
        {"comp_telefrag", "comp_telefrag 1\n", [](SetupRecord& r) { r.game_options[26] = 1; }},
        {"compatibility -1 stores 21", "default_compatibility_level -1\n",
         [](SetupRecord& r) { r.compatibility_level = 21; }},
        {"compatibility 9", "default_compatibility_level 9\n",
         [](SetupRecord& r) { r.compatibility_level = 9; }},
        {"default_skill stores value minus one", "default_skill 4\n",
         [](SetupRecord& r) { r.skill = 3; }},
        {"low 8 bits", "comp_666 300\nmonkeys -3 or so\n",
         [](SetupRecord& r) {
             r.game_options[48] = 44;
             r.game_options[25] = 253;
         }},
        {"later line wins, any white space between", "comp_pain 1\ncomp_pain \t 7\n",
         [](SetupRecord& r) { r.game_options[29] = 7; }},
        {"only the leading integer counts", "comp_skull 12abc\nhelp_friends yes\n",
         [](SetupRecord& r) {
             r.game_options[30] = 12;
             r.game_options[23] = 0;
         }},
        {"unknown and differently cased keys change nothing",
         "Comp_Telefrag 1\nCOMP_666 5\nDefault_Skill 3\nno_such_key 9\nnosuchconfigitem 4\n",
         [](SetupRecord&) {}},
        {"every table index reachable", "monsters_remember 0\ncomp_reservedlineflag 1\n",
         [](SetupRecord& r) {
             r.game_options[0] = 0;
             r.game_options[58] = 1;
         }},
        {"placeholder sets all sixteen bytes", "NOSUCHCONFIGITEM 7\n",
         [](SetupRecord& r) {
             for (size_t i : kPlaceholderIndexes) r.game_options[i] = 7;
         }},
        // A key alone on its line takes the next non-blank line as its value,
        // so that line's own setting is lost.
        {"key without value swallows the next line", "monster_avoid_hazards\n\n   comp_god 1\n",
         [](SetupRecord& r) { r.game_options[21] = 0; }},
        {"key without value on the last line ends the reading", "comp_telefrag 1\ncomp_vile",
         [](SetupRecord& r) { r.game_options[26] = 1; }},
        {"same with trailing blank lines", "comp_vile  \n\n\t\n", [](SetupRecord&) {}},
        // At most 99 characters of value; the rest of the line is read as
        // the next key and value.
        {"long value spills into the next setting",
         "comp_telefrag 5" + std::string(98, 'x') + "comp_666 9\n",
         [](SetupRecord& r) {
             r.game_options[26] = 5;
             r.game_options[48] = 9;
         }},
        {"no line end after the last value", "comp_blazing 2",
         [](SetupRecord& r) { r.game_options[31] = 2; }},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.label);
        SetupRecord want;
        c.expect(want);
        ReadResult got = ReadText(c.text);
        EXPECT_EQ(RecordBytes(got.setup), RecordBytes(want));
        EXPECT_EQ(got.out, "");  // verbosity 0: silent
    }
}

TEST(ConfigFile, MessagesFromVerbosityOne) {
    ReadResult got =
        ReadText("comp_telefrag 1\ndefault_skill 4\ndefault_compatibility_level -1\nunknown 3\n"
                 "monster_avoid_hazards\ncomp_god 1\n",
                 1);
    EXPECT_EQ(got.out, "config file sets comp_telefrag to 1\n"
                       "config file sets default_skill to 4\n"
                       "config file sets compatibility_level to -1\n"
                       "config file sets monster_avoid_hazards to 0\n");
    EXPECT_EQ(got.setup.compatibility_level, 21);
}

TEST(ConfigFile, PlaceholderPrintsOneMessagePerIndex) {
    ReadResult got = ReadText("NOSUCHCONFIGITEM 2\n", 1);
    std::string line = "config file sets NOSUCHCONFIGITEM to 2\n";
    std::string want;
    for (size_t i = 0; i < std::size(kPlaceholderIndexes); ++i) want += line;
    EXPECT_EQ(got.out, want);
}

}  // namespace
