// The command-line parser in process: each case starts from the defaults,
// applies argv and compares the whole of the settings with what the case
// expects, so an option that touches a field it should not is caught too.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "net/protocol.h"
#include "client/packets.h"
#include "console/console.h"
#include "settings/cmdline.h"

namespace {

struct Parsed {
    int status = 0;
    ServerSettings settings;
    int verbosity = 0;
    std::string out;
    std::string err;
};

// Runs the parser on {argv0, args...} with the verbosity at 0.
Parsed Parse(const std::vector<std::string>& args, const std::string& argv0 = "lumdra_server") {
    std::vector<std::string> storage{argv0};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    Parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.status = ParseCommandLine(static_cast<int>(storage.size()), argv.data(), p.settings);
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    p.verbosity = p.settings.verbosity;
    EXPECT_EQ(Con_Verbosity(), 0) << "the parser fills the setting; it never sets the sink";
    return p;
}

void ExpectSameSettings(const ServerSettings& want, int want_verbosity, const Parsed& got) {
    EXPECT_EQ(got.settings.port, want.port);
    EXPECT_EQ(got.settings.player_count, want.player_count);
    EXPECT_EQ(got.settings.extra_tics, want.extra_tics);
    EXPECT_EQ(got.settings.t_value, want.t_value);
    EXPECT_EQ(got.settings.idle_limit_seconds, want.idle_limit_seconds);
    EXPECT_EQ(got.settings.slots_per_host, want.slots_per_host);
    EXPECT_EQ(got.verbosity, want_verbosity);
    EXPECT_EQ(RecordBytes(got.settings.setup), RecordBytes(want.setup));
    ASSERT_EQ(got.settings.wads.size(), want.wads.size());
    for (size_t i = 0; i < want.wads.size(); ++i) {
        EXPECT_EQ(got.settings.wads[i].name, want.wads[i].name) << "wad " << i;
        EXPECT_EQ(got.settings.wads[i].url, want.wads[i].url) << "wad " << i;
    }
}

struct OptionCase {
    const char* label;
    std::vector<std::string> args;
    // Turns the defaults into what the arguments should give.
    std::function<void(ServerSettings&, int& verbosity)> expect;
    std::string err = "";  // exact diagnostics on stderr
};

const std::vector<OptionCase>& OptionCases() {
    static const std::vector<OptionCase> cases = {
        {"no options", {}, [](ServerSettings&, int&) {}},
        {"players port extra tics",
         {"-N", "3", "-p", "777", "-x", "1"},
         [](ServerSettings& s, int&) {
             s.player_count = 3;
             s.setup.players = 3;
             s.port = 777;
             s.extra_tics = 1;
         }},
        {"skill stores value minus one",
         {"-s", "4"},
         [](ServerSettings& s, int&) { s.setup.skill = 3; }},
        {"non-numeric skill wraps to 255",
         {"-s", "hard"},
         [](ServerSettings& s, int&) { s.setup.skill = 255; }},
        {"e l t",
         {"-e", "3", "-l", "7", "-t", "2"},
         [](ServerSettings& s, int&) {
             s.setup.opt_e = 3;
             s.setup.opt_l = 7;
             s.t_value = 2;  // copied into the record by start-up, not here
         }},
        {"bytes keep the low 8 bits",
         {"-e", "257", "-l", "-1"},
         [](ServerSettings& s, int&) {
             s.setup.opt_e = 1;
             s.setup.opt_l = 255;
         }},
        {"port keeps the low 16 bits",
         {"-p", "70000"},
         [](ServerSettings& s, int&) { s.port = 4464; }},
        {"-d then -a", {"-d", "-a"}, [](ServerSettings& s, int&) { s.setup.mode = 2; }},
        {"-a then -d", {"-a", "-d"}, [](ServerSettings& s, int&) { s.setup.mode = 1; }},
        {"grouped flags",
         {"-rfnv"},
         [](ServerSettings& s, int& v) {
             s.setup.game_options[6] = 1;
             s.setup.game_options[7] = 1;
             s.setup.game_options[8] = 1;
             v = 1;
         }},
        {"repeated -v", {"-v", "-vv"}, [](ServerSettings&, int& v) { v = 3; }},
        {"attached argument", {"-p5031"}, [](ServerSettings& s, int&) { s.port = 5031; }},
        {"flags then attached argument",
         {"-vp12"},
         [](ServerSettings& s, int& v) {
             s.port = 12;
             v = 1;
         }},
        {"flags then detached argument",
         {"-dp", "12", "-v"},
         [](ServerSettings& s, int& v) {
             s.setup.mode = 1;
             s.port = 12;
             v = 1;
         }},
        {"-p -v takes -v as the port", {"-p", "-v"}, [](ServerSettings& s, int&) { s.port = 0; }},
        {"-w argument may begin with a hyphen",
         {"-w", "-v"},
         [](ServerSettings& s, int&) {
             s.wads = {{"-v", std::nullopt}};
         }},
        {"two wads, first without URL",
         {"-w", "a.wad", "-w", "b.wad,mirror/b.zip"},
         [](ServerSettings& s, int&) {
             s.wads = {{"a.wad", std::nullopt}, {"b.wad", "mirror/b.zip"}};
         }},
        {"comma and nothing after it is an empty URL",
         {"-w", "a.wad,"},
         [](ServerSettings& s, int&) {
             s.wads = {{"a.wad", ""}};
         }},
        {"only the first comma splits",
         {"-wa.wad,http://h/x,y,z"},
         [](ServerSettings& s, int&) {
             s.wads = {{"a.wad", "http://h/x,y,z"}};
         }},
        {"numbers like atoi",
         {"-t", "  +12abc", "-x", "-0", "-N", "\t4 players"},
         [](ServerSettings& s, int&) {
             s.t_value = 12;
             s.player_count = 4;
             s.setup.players = 4;
         }},
        {"idle limit", {"-T", "60"}, [](ServerSettings& s, int&) { s.idle_limit_seconds = 60; }},
        {"slots per host", {"-H", "1"}, [](ServerSettings& s, int&) { s.slots_per_host = 1; }},
        {"slots per host attached, grouped after a flag",
         {"-vH2"},
         [](ServerSettings& s, int& v) {
             s.slots_per_host = 2;
             v = 1;
         }},
        {"idle limit like atoi, attached",
         {"-T 30s"},
         [](ServerSettings& s, int&) { s.idle_limit_seconds = 30; }},
        {"beyond 32 bits keeps the low 32",
         {"-t", "4294967297"},
         [](ServerSettings& s, int&) { s.t_value = 1; }},
        {"beyond 64 bits saturates",
         {"-t", "99999999999999999999999"},
         [](ServerSettings& s, int&) { s.t_value = -1; }},
        {"stops at the first non-option", {"x", "-v"}, [](ServerSettings&, int&) {}},
        {"-v before a non-option counts",
         {"-v", "x", "-v"},
         [](ServerSettings&, int& v) { v = 1; }},
        {"stops at an empty argument", {"", "-v"}, [](ServerSettings&, int&) {}},
        {"stops at a lone hyphen", {"-v", "-", "-v"}, [](ServerSettings&, int& v) { v = 1; }},
        {"stops after --", {"-v", "--", "-v"}, [](ServerSettings&, int& v) { v = 1; }},
        {"--v reads a hyphen, then v",
         {"--v"},
         [](ServerSettings&, int& v) { v = 1; },
         "lumdra_server: illegal option -- -\n"},
        {"illegal letter, scanning goes on",
         {"-qv", "-d"},
         [](ServerSettings& s, int& v) {
             v = 1;
             s.setup.mode = 1;
         },
         "lumdra_server: illegal option -- q\n"},
        {"a colon is illegal",
         {"-:"},
         [](ServerSettings&, int&) {},
         "lumdra_server: illegal option -- :\n"},
        {"missing argument ends scanning",
         {"-v", "-p"},
         [](ServerSettings&, int& v) { v = 1; },
         "lumdra_server: option requires an argument -- p\n"},
        {"missing argument after grouped flags",
         {"-dw"},
         [](ServerSettings& s, int&) { s.setup.mode = 1; },
         "lumdra_server: option requires an argument -- w\n"},
    };
    return cases;
}

TEST(CommandLine, OptionsApplyInOrder) {
    for (const OptionCase& c : OptionCases()) {
        SCOPED_TRACE(c.label);
        Parsed got = Parse(c.args);
        ServerSettings want;
        int want_verbosity = 0;
        c.expect(want, want_verbosity);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.out, "");
        ExpectSameSettings(want, want_verbosity, got);
    }
}

TEST(CommandLine, DiagnosticsNameTheProgramWhateverArgvZeroSays) {
    Parsed got = Parse({"-q", "-x"}, "/opt/somewhere/else");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "lumdra_server: illegal option -- q\n"
                       "lumdra_server: option requires an argument -- x\n");
}

TEST(CommandLine, WadEntriesOwnTheirText) {
    std::string arg = "maps.wad,mirror/maps.zip";
    std::vector<char*> argv{const_cast<char*>("lumdra_server"), const_cast<char*>("-w"), arg.data(),
                            nullptr};
    ServerSettings settings;
    ASSERT_EQ(ParseCommandLine(3, argv.data(), settings), 0);
    arg.assign(arg.size(), 'x');
    ASSERT_EQ(settings.wads.size(), 1u);
    EXPECT_EQ(settings.wads[0].name, "maps.wad");
    EXPECT_EQ(settings.wads[0].url, "mirror/maps.zip");
}

// ---- Settings that would break the server end start-up with status -1 ----

struct RangeCase {
    std::vector<std::string> args;
    int status;
    std::string err_part;  // what the message must contain; "" means no message
};

TEST(CommandLine, PlayerCountExtraTicsIdleLimitAndSlotsPerHostRanges) {
    const std::vector<RangeCase> cases = {
        {{"-N", "1"}, 0, ""},
        {{"-N", "4"}, 0, ""},
        {{"-N", "0"}, -1, "-N 0: the player count must be 1 to 4"},
        {{"-N", "5"}, -1, "-N 5: the player count must be 1 to 4"},
        {{"-N", "260"}, -1, "-N 260: "},  // its low byte, 4, would pass
        {{"-N", "many"}, -1, "-N 0: "},
        {{"-N", "9", "-N", "2"}, 0, ""},  // only the final value counts
        {{"-x", "0"}, 0, ""},
        {{"-x", "127"}, 0, ""},
        {{"-x", "128"}, -1, "-x 128: the extra tics must be 0 to 127"},
        {{"-x", "-1"}, -1, "-x -1: the extra tics must be 0 to 127"},
        {{"-T", "0"}, 0, ""},
        {{"-T", "3600"}, 0, ""},
        {{"-T", "3601"}, -1, "-T 3601: the idle limit must be 0 to 3600 seconds"},
        {{"-T", "-1"}, -1, "-T -1: the idle limit must be 0 to 3600 seconds"},
        {{"-H", "0"}, 0, ""},
        {{"-H", "4"}, 0, ""},
        {{"-H", "5"}, -1, "-H 5: the slots per host must be 0 to 4"},
        {{"-H", "-1"}, -1, "-H -1: the slots per host must be 0 to 4"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Parsed got = Parse(c.args);
        EXPECT_EQ(got.status, c.status);
        if (c.err_part.empty()) {
            EXPECT_EQ(got.err, "");
        } else {
            EXPECT_NE(got.err.find("lumdra_server: " + c.err_part), std::string::npos) << got.err;
            EXPECT_EQ(got.err.back(), '\n');
        }
    }
}

// -b keeps the literal's address and nothing else; a bad literal ends
// start-up with a message naming it.
TEST(CommandLine, BindAddress) {
    EXPECT_FALSE(Parse({}).settings.bind_address);
    struct Case {
        std::vector<std::string> args;
        std::optional<PeerAddress> address;  // nullopt: refused
    } cases[] = {
        {{"-b", "192.0.2.7"}, IPv4Peer(0xc0000207u, 0)},
        {{"-b127.0.0.1"}, IPv4Peer(0x7f000001u, 0)},
        {{"-b", "0.0.0.0"}, IPv4Peer(0, 0)},
        {{"-b", "::ffff:192.0.2.7"}, IPv4Peer(0xc0000207u, 0)},
        {{"-b", "::"}, PeerAddress{}},
        {{"-b", "::1", "-b", "10.0.0.1"}, IPv4Peer(0x0a000001u, 0)},  // the last one counts
        {{"-b", "localhost"}, std::nullopt},
        {{"-b", "1.2.3"}, std::nullopt},
        {{"-b", "[::1]"}, std::nullopt},
        {{"-b", ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Parsed got = Parse(c.args);
        if (!c.address) {
            EXPECT_EQ(got.status, -1);
            EXPECT_EQ(got.err,
                      "lumdra_server: -b " + c.args.back() + ": not an IPv4 or IPv6 address\n");
            continue;
        }
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        ASSERT_TRUE(got.settings.bind_address);
        EXPECT_EQ(*got.settings.bind_address, *c.address);
        ExpectSameSettings(ServerSettings{}, 0, got);
    }
    Parsed v6 = Parse({"-b", "2001:db8::7"});
    ASSERT_TRUE(v6.settings.bind_address);
    EXPECT_FALSE(IsIPv4(*v6.settings.bind_address));
    EXPECT_EQ(v6.settings.bind_address->ip[0], 0x20);
    EXPECT_EQ(v6.settings.bind_address->ip[15], 7);
    // A bad literal stops the scan: options after it are not applied.
    Parsed stopped = Parse({"-b", "nowhere", "-N", "3"});
    EXPECT_EQ(stopped.status, -1);
    EXPECT_EQ(stopped.settings.player_count, kDefaultPlayerCount);
}

TEST(CommandLine, WadListMustFitItsPackets) {
    auto wads = [](size_t count, const std::string& arg) {
        std::vector<std::string> args;
        for (size_t i = 0; i < count; ++i) {
            args.push_back("-w");
            args.push_back(arg);
        }
        return args;
    };
    // PKT_SETUP: 83 bytes plus each name and its zero byte.
    const std::string fits_setup(10000 - 83 - 1, 'a');
    // Found reply: header, name and zero, URL and zero.
    const std::string fits_reply = "a.wad," + std::string(10000 - 8 - 6 - 1, 'u');

    const std::vector<RangeCase> cases = {
        {wads(255, "a.wad"), 0, ""},
        {wads(256, "a.wad"), -1, "-w: 256 wads given, at most 255 allowed"},
        {{"-w", fits_setup}, 0, ""},
        {{"-w", fits_setup + "a"}, -1, "the wad names make a 10001-byte setup packet"},
        {{"-w", fits_reply}, 0, ""},
        {{"-w", fits_reply + "u"}, -1, "-w a.wad: the name and URL make a 10001-byte wad reply"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Parsed got = Parse(cases[i].args);
        EXPECT_EQ(got.status, cases[i].status);
        if (cases[i].err_part.empty()) EXPECT_EQ(got.err, "");
        else EXPECT_NE(got.err.find(cases[i].err_part), std::string::npos) << got.err;
    }
}

// ---- -c: the configuration file at its own position ----

class ConfigOption : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/lumdra_cmdline_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override {
        if (!path_.empty()) unlink(path_.c_str());
    }
    void Write(const std::string& text) {
        FILE* f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string path_;
};

TEST_F(ConfigOption, OptionsAfterTheFileOverrideIt) {
    Write("default_skill 4\nNOSUCHCONFIGITEM 0\n");
    Parsed before = Parse({"-s", "2", "-r", "-c", path_});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.settings.setup.skill, 3);            // the file's
    EXPECT_EQ(before.settings.setup.game_options[6], 0);  // cleared by the placeholder

    Parsed after = Parse({"-c", path_, "-s", "2", "-r"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.settings.setup.skill, 1);
    EXPECT_EQ(after.settings.setup.game_options[6], 1);
}

TEST_F(ConfigOption, VerbosityCountsForTheFileOnlyBeforeIt) {
    Write("comp_telefrag 1\n");
    Parsed before = Parse({"-v", "-c", path_});
    EXPECT_EQ(before.out, "config file sets comp_telefrag to 1\n");
    Parsed after = Parse({"-c", path_, "-v"});
    EXPECT_EQ(after.out, "");
    EXPECT_EQ(after.verbosity, 1);
    EXPECT_EQ(after.settings.setup.game_options[26], 1);
}

TEST_F(ConfigOption, MissingFileEndsStartUpAtOnce) {
    std::string missing = path_ + ".missing";
    // Nothing after -c is applied, and the range checks are not reached.
    Parsed got = Parse({"-N", "9", "-c", missing, "-v", "-p", "1"});
    EXPECT_EQ(got.status, -1);
    EXPECT_EQ(got.err, "fopen: No such file or directory\n");
    EXPECT_EQ(got.verbosity, 0);
    EXPECT_EQ(got.settings.port, kDefaultPort);
}

// -h and -V end start-up at their place in the command line, with status 0
// and before any range check; as an option's argument they are just text.
TEST(CommandLine, HelpAndVersionWhereTheyStand) {
    struct Case {
        std::vector<std::string> args;
        bool info_only;
        const char* out_starts;  // what stdout begins with; "" for nothing
        const char* err;
    };
    const Case cases[] = {
        {{"-h"}, true, "Usage: lumdra_server [options]\n", ""},
        {{"-N", "9", "--help"}, true, "Usage: ", ""},     // the range check never runs
        {{"-V", "-N", "9"}, true, "lumdra_server ", ""},  // nor does what follows
        {{"-q", "--version"}, true, "lumdra_server ", "lumdra_server: illegal option -- q\n"},
        {{"-p", "-h"}, false, "", ""},  // -h is the port's text
        {{"x", "-h"}, false, "", ""},   // scanning stopped at x
        {{"--", "--help"}, false, "", ""},
        // Not the long option: its letters, the second hyphen illegal, then -h.
        {{"--helpme"}, true, "Usage: ", "lumdra_server: illegal option -- -\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.settings.info_only, c.info_only);
        EXPECT_EQ(p.out.rfind(c.out_starts, 0), 0u) << p.out;
        if (!c.info_only) {
            EXPECT_EQ(p.out, "");
        }
        EXPECT_EQ(p.err.rfind(c.err, 0), 0u) << p.err;
    }
}

}  // namespace
