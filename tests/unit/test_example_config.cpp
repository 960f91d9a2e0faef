// The example configuration file that is installed with the server: it
// lists every key the reader knows, each with the value the server uses when
// no file sets it, so uncommenting any line changes nothing until the value
// is edited; read as shipped it changes nothing either.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "client/packets.h"
#include "net/protocol.h"
#include "settings/config.h"
#include "tests/support/config_text.h"

namespace {

std::string Example() {
    std::ifstream in(LUMDRA_EXAMPLE_CONFIG);
    EXPECT_TRUE(in.good()) << LUMDRA_EXAMPLE_CONFIG;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

SetupRecord Read(const std::string& text) {
    SetupRecord setup;
    ReadConfigText(text, setup);
    return setup;
}

// Every "# key value" line with a known key, with the "# " taken off.
std::string Uncommented(const std::string& text, std::set<std::string>& keys) {
    std::set<std::string> known{"default_skill", "default_compatibility_level"};
    for (std::string_view k : kConfigKeys)
        if (k != kNoSuchConfigItem) known.insert(std::string(k));
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# ", 0) == 0) {
            std::string key = line.substr(2, line.find(' ', 2) - 2);
            if (known.count(key) != 0) {
                EXPECT_EQ(keys.count(key), 0u) << key << " is listed twice";
                keys.insert(key);
                line = line.substr(2);
            }
        }
        out += line + "\n";
    }
    EXPECT_EQ(keys, known) << "keys missing from the example";
    return out;
}

TEST(ExampleConfig, ListsEveryKeyWithItsDefault) {
    std::string text = Example();
    std::set<std::string> keys;
    std::string active = Uncommented(text, keys);
    EXPECT_EQ(keys.size(), 45u);
    EXPECT_EQ(RecordBytes(Read(active)), RecordBytes(SetupRecord{}));
}

TEST(ExampleConfig, AsShippedChangesNothing) {
    EXPECT_EQ(RecordBytes(Read(Example())), RecordBytes(SetupRecord{}));
}

// The comment lines cannot swallow a setting below them: a lone key takes
// the next line as its value, so every uncommented line must still count.
TEST(ExampleConfig, EachUncommentedLineTakesEffect) {
    std::string text = Example();
    std::set<std::string> keys;
    std::string active = Uncommented(text, keys);
    // Change every value to 7; each key must then store its 7.
    std::istringstream lines(active);
    std::string edited;
    for (std::string line; std::getline(lines, line);) {
        std::string key = line.substr(0, line.find(' '));
        if (keys.count(key) != 0) line = key + " 7";
        edited += line + "\n";
    }
    SetupRecord setup = Read(edited);
    EXPECT_EQ(setup.skill, 6);
    EXPECT_EQ(setup.compatibility_level, 7);
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
        if (kConfigKeys[i] != kNoSuchConfigItem) {
            EXPECT_EQ(setup.game_options[i], 7) << kConfigKeys[i];
        }
    }
}

}  // namespace
