// The server binary's settings end to end: options and a configuration file
// in, the banner, the wad lines and the PKT_SETUP a client receives out; and
// the start-up errors that end the process before the banner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/barrier.h"
#include "client/packets.h"
#include "tests/support/server_process.h"
#include "client/test_client.h"

namespace {

// A configuration file in /tmp for the life of the test.
class ConfigFile {
public:
    explicit ConfigFile(const std::string& text) {
        char name[] = "/tmp/lumdra_settings_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path_.clear();
        close(fd);
    }
    ~ConfigFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string Banner(ServerProcess& server) {
    for (const std::string& line : server.Lines(Stream::Out))
        if (line.rfind("Listening on port", 0) == 0) return line;
    return "";
}

std::vector<std::string> StdoutLinesBefore(ServerProcess& server, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : server.Lines(Stream::Out)) {
        if (line.rfind(prefix, 0) == 0) break;
        lines.push_back(line);
    }
    return lines;
}

TEST(SettingsE2E, SetupCarriesOptionsAndConfigFileByteForByte) {
    ConfigFile config("comp_telefrag 1\n"
                      "default_compatibility_level -1\n"
                      "NOSUCHCONFIGITEM 7\n"
                      "comp_666 300\n"
                      "Comp_Vile 5\n"
                      "default_skill 2\n");
    ASSERT_FALSE(config.path().empty());

    int64_t before = time(nullptr);
    ServerProcess server;
    // -s and -r before -c are overridden by the file; -n after it is not.
    ASSERT_TRUE(server.StartOnFreePort({"-N",          "3",
                                        "-x",          "2",
                                        "-t",          "5",
                                        "-s",          "4",
                                        "-e",          "2",
                                        "-l",          "9",
                                        "-a",          "-r",
                                        "-v",          "-c",
                                        config.path(), "-n",
                                        "-w",          "a.wad",
                                        "-w",          "b.wad,mirror/b.zip"}));
    int64_t after = time(nullptr);
    EXPECT_EQ(Banner(server),
              "Listening on port " + std::to_string(server.port()) + ", waiting for 3 players");
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "Wad a.wad ()"));
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "Wad b.wad (mirror/b.zip)"));

    // The file's messages come before the banner: -v precedes -c.
    std::vector<std::string> messages = StdoutLinesBefore(server, "Listening on port");
    ASSERT_EQ(messages.size(), 20u);
    EXPECT_EQ(messages[0], "config file sets comp_telefrag to 1");
    EXPECT_EQ(messages[1], "config file sets compatibility_level to -1");
    for (size_t i = 2; i < 18; ++i)
        EXPECT_EQ(messages[i], "config file sets NOSUCHCONFIGITEM to 7");
    EXPECT_EQ(messages[18], "config file sets comp_666 to 300");
    EXPECT_EQ(messages[19], "config file sets default_skill to 2");  // Comp_Vile: silent

    TestClient client(server.port());
    client.Send(JoinPacket(1));
    std::optional<Bytes> setup = client.ReceiveType(PKT_SETUP);
    ASSERT_TRUE(setup);

    std::vector<uint8_t> options(64, 0);
    for (size_t i : {0, 1, 3, 5, 9, 14, 21, 22, 23, 24}) options[i] = 1;
    options[19] = 128;
    for (size_t i : {1, 3, 4, 6, 7, 8, 10, 11, 12, 13, 16, 17, 18, 19, 53, 54}) options[i] = 7;
    options[8] = 1;    // -n after the file
    options[26] = 1;   // comp_telefrag
    options[48] = 44;  // comp_666 300, low 8 bits
    // 10..13: the start time stamp, most significant byte first.
    ASSERT_EQ(setup->size(), 95u);
    uint32_t stamp = 0;
    for (size_t i = 0; i < 4; ++i) {
        options[10 + i] = (*setup)[SETUP_RECORD + SR_GAME_OPTIONS + 10 + i];
        stamp = (stamp << 8) | options[10 + i];
    }
    EXPECT_GE(stamp, static_cast<uint32_t>(before));
    EXPECT_LE(stamp, static_cast<uint32_t>(after));

    Bytes expected = {0,  PKT_SETUP, 0, 0, 0, 0, 0, 0,
                      3,   // players
                      1,   // your_player
                      1,   // skill: default_skill 2 in the file, after -s 4
                      2,   // -e
                      9,   // -l
                      2,   // -a
                      21,  // compatibility level -1
                      5,   // -t
                      2};  // -x
    expected.insert(expected.end(), options.begin(), options.end());
    expected.push_back(2);  // wad_count
    for (const char* name : {"a.wad", "b.wad"}) {
        expected.insert(expected.end(), name, name + 5);
        expected.push_back(0);
    }
    expected.push_back(0);
    EXPECT_EQ(*setup, Seal(expected));
}

TEST(SettingsE2E, OptionDiagnosticsAndScanningRules) {
    struct Case {
        std::vector<std::string> args;  // after -p <port>
        std::string banner_tail;
        std::vector<std::string> err;  // exact stderr lines before the first status line
    };
    const std::vector<Case> cases = {
        {{"-q", "-N", "3"}, "waiting for 3 players", {"lumdra_server: illegal option -- q"}},
        {{"--N", "4"}, "waiting for 4 players", {"lumdra_server: illegal option -- -"}},
        {{"x", "-N", "3"}, "waiting for 2 players", {}},
        {{"-N3", "--", "-N", "4"}, "waiting for 3 players", {}},
        {{"-N"}, "waiting for 2 players", {"lumdra_server: option requires an argument -- N"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ServerProcess server;
        ASSERT_TRUE(server.StartOnFreePort(c.args));
        EXPECT_NE(Banner(server).find(c.banner_tail), std::string::npos);
        TestClient client(server.port());
        ASSERT_TRUE(Barrier(server, client));
        ASSERT_TRUE(server.WaitForLine(Stream::Err, "Player states: ["));
        std::vector<std::string> err = server.Lines(Stream::Err);
        err.pop_back();
        EXPECT_EQ(err, c.err);
    }
}

TEST(SettingsE2E, VerbosityReachesTheHandlers) {
    // --v raises the verbosity after its illegal hyphen; "-p -v" would not.
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"--v", "-w", "x.wad"}));
    TestClient client(server.port());
    client.Send(WadRequestPacket(0, "x.wad"));
    ASSERT_TRUE(client.ReceiveType(PKT_WAD));
    EXPECT_EQ(server.WaitForLine(Stream::Out, "Request for"), "Request for x.wad n/a");
}

TEST(SettingsE2E, PortZeroScansButTheBannerShowsZero) {
    // "-p -v" takes -v as the port's argument, which reads as 0.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-p", "0"}, std::vector<std::string>{"-p", "-v"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        ServerProcess server;
        ASSERT_TRUE(server.Start(args));
        EXPECT_EQ(server.WaitForLine(Stream::Out, "Listening on port"),
                  "Listening on port 0, waiting for 2 players");
    }
}

TEST(SettingsE2E, StartUpErrorsEndBeforeTheBanner) {
    std::vector<std::string> many_wads;
    for (int i = 0; i < 256; ++i) {
        many_wads.push_back("-w");
        many_wads.push_back("w" + std::to_string(i) + ".wad");
    }
    struct Case {
        std::vector<std::string> args;
        std::string err;  // a line of stderr
    };
    const std::vector<Case> cases = {
        {{"-c", "/nonexistent/lumdra.cfg"}, "fopen: No such file or directory"},
        {{"-N", "5"}, "lumdra_server: -N 5: the player count must be 1 to 4"},
        {{"-N", "0"}, "lumdra_server: -N 0: the player count must be 1 to 4"},
        {{"-x", "128"}, "lumdra_server: -x 128: the extra tics must be 0 to 127"},
        {{"-x", "-3"}, "lumdra_server: -x -3: the extra tics must be 0 to 127"},
        {{"-T", "3601"}, "lumdra_server: -T 3601: the idle limit must be 0 to 3600 seconds"},
        {{"-T", "-5"}, "lumdra_server: -T -5: the idle limit must be 0 to 3600 seconds"},
        {{"-b", "localhost"}, "lumdra_server: -b localhost: not an IPv4 or IPv6 address"},
        {many_wads, "lumdra_server: -w: 256 wads given, at most 255 allowed"},
        {{"-w", std::string(9917, 'n')},
         "lumdra_server: -w: the wad names make a 10001-byte setup packet, at most 10000 allowed"},
        {{"-w", "a.wad," + std::string(9986, 'u')},
         "lumdra_server: -w a.wad: the name and URL make a 10001-byte wad reply, at most 10000 "
         "allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // The port is a free one, so a server that got past the checks would
        // open it and print its banner.
        std::vector<std::string> args{"-p", std::to_string(FreeUdpPort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServerProcess server;
        ASSERT_TRUE(server.Start(args));
        EXPECT_EQ(server.WaitExit(), 255);
        EXPECT_EQ(server.Text(Stream::Out).substr(0, 100), "");
        EXPECT_EQ(server.Lines(Stream::Err), std::vector<std::string>{c.err});
    }
}

}  // namespace
