// The Wireshark dissector (tools/wireshark/lumdra_server.lua) on real
// traffic: a whole game of the built server with simulated clients is
// captured on the loopback interface with dumpcap, then decoded by tshark
// with the dissector, and every decoded value is checked against what the
// clients sent and received. Where capturing is not possible (no root, no
// capture rights) the datagrams the test clients saw are turned into a
// capture with text2pcap instead; the test says which it did.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/packets.h"
#include "client/sim_client.h"
#include "client/test_client.h"
#include "tests/support/barrier.h"
#include "tests/support/server_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- Child processes: tshark, dumpcap, text2pcap ----

struct Child {
    pid_t pid = -1;
};

// Starts `argv` with stdout and stderr going to the files named (or
// /dev/null) and HOME set to `home` when given.
Child Spawn(const std::vector<std::string>& argv, const std::string& out_path,
            const std::string& err_path, const std::string& home = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (home.empty() || std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
    if (!home.empty()) env_text.push_back("HOME=" + home);
    std::vector<char*> args, env;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Waits for the child to end; its exit status, or -1 on timeout (the child
// is then killed and reaped).
int WaitChild(Child& child, std::chrono::milliseconds timeout) {
    if (child.pid <= 0) return -1;
    auto deadline = Clock::now() + timeout;
    for (int i = 0; i < 1000000; ++i) {
        int status = 0;
        pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            child.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    return -1;
}

// Runs a command to its end.
int RunCommand(const std::vector<std::string>& argv, const std::string& out_path,
        const std::string& err_path, const std::string& home = "",
        std::chrono::milliseconds timeout = 60s) {
    Child child = Spawn(argv, out_path, err_path, home);
    return WaitChild(child, timeout);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }) !=
           haystack.end();
}

std::string Hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Hex(const TicCommand& command) { return Hex(Bytes(command.begin(), command.end())); }

// A temporary folder that tshark, run as an unprivileged user, can read.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/lumdra_dissector_XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
        chmod(path.c_str(), 0755);
    }
    ~TempDir() {
        if (path.empty()) return;
        RunCommand({"rm", "-rf", path}, "", "");
    }
};

// ---- The decode ----

// Decoding untrusted traffic as root is what Wireshark warns against, and
// running Lua as root may be disabled by its init.lua: as root, tshark runs
// as the unprivileged user nobody.
std::vector<std::string> TsharkCommand() {
    std::vector<std::string> command;
    if (geteuid() == 0)
        command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    command.push_back(LUMDRA_TSHARK);
    return command;
}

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

// Every expert item the dissector raises.
const std::vector<std::string> kExperts = {
    "lumdra.checksum_bad", "lumdra.short", "lumdra.count_too_big", "lumdra.unterminated",
    "lumdra.unknown_type", "lumdra.too_long", "lumdra.bad_value", "lumdra.wrong_direction",
    "lumdra.bad_slot", "lumdra.trailing_bytes", "lumdra.reserved_not_zero",
    "lumdra.direction_unknown", "lumdra.cut_by_capture",
};

// One decoded datagram: every occurrence of every field, in order.
struct Frame {
    std::map<std::string, std::vector<std::string>> fields;

    const std::vector<std::string>& All(const std::string& name) const {
        static const std::vector<std::string> none;
        auto it = fields.find(name);
        return it == fields.end() ? none : it->second;
    }
    std::string One(const std::string& name) const {
        const auto& all = All(name);
        return all.empty() ? "" : all[0];
    }
    long Number(const std::string& name) const {
        std::string v = One(name);
        return v.empty() ? -99999 : std::stol(v, nullptr, 0);
    }
    bool Has(const std::string& name) const { return !One(name).empty(); }
    int type() const { return static_cast<int>(Number("lumdra.type")); }
    int src() const { return static_cast<int>(Number("udp.srcport")); }
    int dst() const { return static_cast<int>(Number("udp.dstport")); }
    std::string payload() const { return One("udp.payload"); }
};

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator)) out.push_back(piece);
    if (!text.empty() && text.back() == separator) out.emplace_back();
    return out;
}

struct Decode {
    bool ok = false;
    std::string error;
    std::vector<Frame> frames;
};

Decode DecodeCapture(const std::string& dir, const std::string& capture, int port,
                     const std::string& dissector) {
    std::vector<std::string> command = TsharkCommand();
    for (const std::string& a :
         {std::string("-n"), std::string("-r"), capture, std::string("-X"),
          "lua_script:" + dissector, std::string("-d"), "udp.port==" + std::to_string(port) + ",lumdra",
          std::string("-T"), std::string("fields"), std::string("-E"), std::string("separator=|"),
          std::string("-E"), std::string("aggregator=;"), std::string("-E"),
          std::string("occurrence=a"),
          // Only the layers that carry the protocol: no other dissector
          // registered on a client's port may take a datagram.
          std::string("--disable-protocol"), std::string("ALL"), std::string("--enable-protocol"),
          std::string("frame,eth,ethertype,ip,udp,lumdra")})
        command.push_back(a);
    for (const auto* list : {&kFields, &kExperts})
        for (const std::string& field : *list) {
            command.push_back("-e");
            command.push_back(field);
        }
    Decode out;
    std::string out_path = dir + "/decode.txt", err_path = dir + "/decode.err";
    int status = RunCommand(command, out_path, err_path, dir);
    if (status != 0) {
        out.error = "tshark exited with " + std::to_string(status) + ":\n" + ReadFile(err_path);
        return out;
    }
    std::istringstream lines(ReadFile(out_path));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> columns = Split(line, '|');
        std::vector<std::string> names = kFields;
        names.insert(names.end(), kExperts.begin(), kExperts.end());
        if (columns.size() != names.size()) {
            out.error = "unexpected decode line: " + line;
            return out;
        }
        Frame frame;
        for (size_t i = 0; i < names.size(); ++i)
            frame.fields[names[i]] = columns[i].empty() ? std::vector<std::string>{}
                                                        : Split(columns[i], ';');
        out.frames.push_back(std::move(frame));
    }
    out.ok = true;
    return out;
}

// ---- Recording the game ----

// The datagrams the test clients saw, in order.
class TraceRecorder {
public:
    TraceRecorder() {
        SetDatagramTrace([this](const TracedDatagram& d) { datagrams_.push_back(d); });
    }
    ~TraceRecorder() { SetDatagramTrace({}); }
    const std::vector<TracedDatagram>& datagrams() const { return datagrams_; }

private:
    std::vector<TracedDatagram> datagrams_;
};

// dumpcap on the loopback interface, filtered on the server's port.
class LoopbackCapture {
public:
    LoopbackCapture(const std::string& dir, int port) : path_(dir + "/game.pcapng") {
        if (std::string(LUMDRA_DUMPCAP).empty()) {
            why_not_ = "dumpcap is not installed";
            return;
        }
        err_path_ = dir + "/dumpcap.err";
        child_ = Spawn({LUMDRA_DUMPCAP, "-q", "-i", "lo", "-f", "udp port " + std::to_string(port),
                        "-w", path_},
                       "", err_path_);
        if (child_.pid <= 0) why_not_ = "dumpcap could not be started";
    }
    ~LoopbackCapture() { Stop(); }

    // Sends `marker` until it shows up in the file: only then is the
    // capture known to be running (dumpcap says "Capturing on" before it
    // has opened the interface). False when dumpcap fails or never writes.
    bool WaitUntilCapturing(TestClient& sender, const Bytes& marker) {
        for (int attempt = 0; attempt < 15 && child_.pid > 0; ++attempt) {
            sender.Send(marker);
            if (WaitForDatagram(marker, 1s)) return true;
        }
        if (why_not_.empty()) why_not_ = "dumpcap did not capture a datagram within 15 s";
        Stop();
        return false;
    }

    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return path_; }

    // Waits until the datagram `bytes` is in the file: dumpcap writes in
    // arrival order, so everything before it is there too.
    bool WaitForDatagram(const Bytes& bytes, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (int i = 0; i < 100000 && Clock::now() < deadline; ++i) {
            if (Contains(ReadFile(path_), bytes)) return true;
            int status = 0;
            if (child_.pid > 0 && waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
                child_.pid = -1;
                std::string err = ReadFile(err_path_);
                size_t line = err.find("dumpcap:");
                why_not_ = "dumpcap could not capture: " +
                           (line == std::string::npos ? err : err.substr(line, err.find('\n', line) - line));
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Ends the capture; dumpcap closes the file on SIGTERM.
    bool Stop() {
        if (child_.pid <= 0) return false;
        kill(child_.pid, SIGTERM);
        return WaitChild(child_, 20s) == 0;
    }

private:
    std::string path_, err_path_, why_not_;
    Child child_;
};

// The traced datagrams as a capture: one text2pcap run per client port (the
// ports of the dummy UDP header are fixed per run), joined with mergecap.
bool WriteTraceCapture(const std::vector<TracedDatagram>& trace, int server_port,
                       const std::string& dir, const std::string& path, std::string& error) {
    std::map<int, std::string> dumps;
    for (const TracedDatagram& d : trace) {
        if (d.bytes.empty()) continue;
        std::string& text = dumps[d.client_port];
        for (size_t at = 0; at < d.bytes.size(); at += 16) {
            char offset[24];
            std::snprintf(offset, sizeof offset, "%06zx", at);
            text += at == 0 ? (d.to_server ? "I " : "O ") : "  ";
            text += offset;
            for (size_t i = at; i < std::min(at + 16, d.bytes.size()); ++i)
                text += " " + Hex(Bytes{d.bytes[i]});
            text += "\n";
        }
    }
    std::vector<std::string> merge = {LUMDRA_MERGECAP, "-a", "-F", "pcap", "-w", path};
    for (const auto& [client_port, text] : dumps) {
        std::string txt = dir + "/trace_" + std::to_string(client_port) + ".txt";
        std::string pcap = dir + "/trace_" + std::to_string(client_port) + ".pcap";
        std::ofstream(txt) << text;
        int status = RunCommand({LUMDRA_TEXT2PCAP, "-q", "-D", "-4", "127.0.0.1,127.0.0.1", "-u",
                          std::to_string(client_port) + "," + std::to_string(server_port), txt, pcap},
                         "", dir + "/text2pcap.err");
        if (status != 0) {
            error = "text2pcap failed: " + ReadFile(dir + "/text2pcap.err");
            return false;
        }
        merge.push_back(pcap);
    }
    if (RunCommand(merge, "", dir + "/mergecap.err") != 0) {
        error = "mergecap failed: " + ReadFile(dir + "/mergecap.err");
        return false;
    }
    chmod(path.c_str(), 0644);
    return true;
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
    too_many_commands.insert(too_many_commands.end(), 16, 0x11);  // 2 of the 5 claimed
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
        {"client tics", true, ClientTicsPacket(5, 1, {CommandFor(1, 5), CommandFor(1, 6), CommandFor(1, 7)})},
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
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string dissector = dir.path + "/lumdra_server.lua";
    ASSERT_EQ(RunCommand({"cp", LUMDRA_DISSECTOR, dissector}, "", ""), 0);
    chmod(dissector.c_str(), 0644);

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
            expected[{sample.to_server, Hex(cut)}] = {
                sample.what + " cut to " + std::to_string(length) + " bytes", !whole && !opaque};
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
        if (junk.size() > OFS_TYPE && i % 3 != 0) junk[OFS_TYPE] = static_cast<uint8_t>(next() % 12);
        if (i % 2 == 0) junk = Seal(junk);
        datagrams.push_back({i % 4 < 2, client_port, server_port, junk});
    }

    std::string capture = dir.path + "/cut.pcap", error;
    ASSERT_TRUE(WriteTraceCapture(datagrams, server_port, dir.path, capture, error)) << error;
    Decode decode = DecodeCapture(dir.path, capture, server_port, dissector);
    ASSERT_TRUE(decode.ok) << decode.error;
    ASSERT_EQ(decode.frames.size(), datagrams.size());

    const std::set<std::string> malforming = {"lumdra.short", "lumdra.count_too_big",
                                              "lumdra.unterminated", "lumdra.bad_value"};
    std::set<std::pair<bool, std::string>> checked;
    for (const Frame& f : decode.frames) {
        SCOPED_TRACE("frame " + f.One("frame.number") + " payload " + f.payload());
        ASSERT_TRUE(f.Has("lumdra.checksum")) << "not decoded";
        for (const std::string& message : f.All("_ws.expert.message")) {
            EXPECT_EQ(message.find("Lua Error"), std::string::npos) << message;
            EXPECT_EQ(message.find("Malformed Packet"), std::string::npos) << message;
            EXPECT_EQ(message.find("Dissector bug"), std::string::npos) << message;
        }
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
}

TEST(DissectorE2E, RegisteredOnTheDefaultPort) {
    if (std::string(LUMDRA_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string dissector = dir.path + "/lumdra_server.lua";
    ASSERT_EQ(RunCommand({"cp", LUMDRA_DISSECTOR, dissector}, "", ""), 0);
    chmod(dissector.c_str(), 0644);
    std::vector<std::string> command = TsharkCommand();
    for (const std::string& a : {std::string("-G"), std::string("decodes"), std::string("-X"),
                                 "lua_script:" + dissector})
        command.push_back(a);
    ASSERT_EQ(RunCommand(command, dir.path + "/decodes.txt", dir.path + "/decodes.err", dir.path), 0)
        << ReadFile(dir.path + "/decodes.err");
    EXPECT_NE(ReadFile(dir.path + "/decodes.txt").find("udp.port\t5030\tlumdra\n"),
              std::string::npos)
        << ReadFile(dir.path + "/decodes.err");
}

TEST(DissectorE2E, DecodesARecordedGame) {
    if (std::string(LUMDRA_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it): "
                        "the dissector cannot be tested";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string dissector = dir.path + "/lumdra_server.lua";
    ASSERT_EQ(RunCommand({"cp", LUMDRA_DISSECTOR, dissector}, "", ""), 0);
    chmod(dissector.c_str(), 0644);

    const time_t started_at = time(nullptr);
    TraceRecorder trace;
    const int port = FreeUdpPort();
    ASSERT_GT(port, 0);
    TestClient probe(port);

    // The capture runs once a first datagram to the port is in its file.
    LoopbackCapture capture(dir.path, port);
    const Bytes start_marker = Seal({0, 0x63, 's', 't', 'a', 'r', 't'});
    const bool captured = capture.WaitUntilCapturing(probe, start_marker);
    std::string how = captured ? "captured for real with dumpcap on lo"
                               : "turned the datagrams the test clients saw into a capture with "
                                 "text2pcap (" + capture.why_not() + ")";
    std::cout << "[ capture  ] " << how << "\n";
    RecordProperty("capture", how);
    if (!captured && (std::string(LUMDRA_TEXT2PCAP).empty() || std::string(LUMDRA_MERGECAP).empty()))
        GTEST_SKIP() << "no capture possible and text2pcap or mergecap missing";

    ServerProcess server;
    ASSERT_TRUE(server.Start({"-p", std::to_string(port), "-v", "-N", "3", "-x", "1", "-s", "4",
                              "-e", "2", "-l", "3", "-t", "5", "-d", "-r", "-n", "-w", "a.wad",
                              "-w", "maps.wad,mirror/maps.zip"}));
    ASSERT_TRUE(server.WaitForLine(Stream::Out, "Listening on port"));

    // Before anyone joins: wad requests, then the malformed datagrams, all
    // from an address that never joins.
    TestClient outsider(port);
    outsider.Send(WadRequestPacket(0, "MAPS.WAD"));
    ASSERT_TRUE(outsider.ReceiveType(PKT_WAD));
    outsider.Send(WadRequestPacket(0, "a.wad"));
    ASSERT_TRUE(outsider.ReceiveType(PKT_WAD));
    const std::vector<Malformed> malformed = MalformedDatagrams();
    for (const Malformed& m : malformed) outsider.Send(m.bytes);
    ASSERT_TRUE(Barrier(server, outsider));
    outsider.Drain();

    // The game: three players; the second runs far ahead and is told to
    // back off; the first leaves early, the third next (both quits are
    // relayed), the second last, which ends the game.
    const int32_t kFirstQuit = 60, kSecondQuit = 90, kLastQuit = 100;
    SimClient a(SimClientConfig{.server_port = port, .quit_tic = kFirstQuit, .lead = 2});
    SimClient b(SimClientConfig{.server_port = port, .quit_tic = kLastQuit, .lead = 40});
    SimClient c(SimClientConfig{.server_port = port, .quit_tic = kSecondQuit, .lead = 4});
    std::vector<SimClient*> clients = {&a, &b, &c};
    ASSERT_TRUE(RunSimClients(
        clients, [&] { return a.started() && b.started() && c.started() && a.received_up_to() >= 20; },
        30s));

    // A gap from the second player, a resend request from the first, a misc
    // packet from the third.
    const int32_t gap_tic = static_cast<int32_t>(b.made().size()) + 200;
    b.Send(ClientTicsPacket(gap_tic, static_cast<uint8_t>(b.slot()), {CommandFor(b.slot(), gap_tic)}));
    const int32_t resend_from = a.received_up_to() - 5;
    a.Send(ResendPacket(resend_from, static_cast<uint8_t>(a.slot())));
    const Bytes misc_rest = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3};
    c.Send(MiscPacket(static_cast<uint8_t>(c.slot()), misc_rest));

    ASSERT_TRUE(RunSimClients(clients, [&] { return AllShutDown(clients); }, 60s));
    EXPECT_EQ(server.WaitExit(10s), 0);
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "to back off"));
    EXPECT_EQ(LockstepFaults(clients, kLastQuit), "");
    const time_t ended_at = time(nullptr);

    std::string capture_path = dir.path + "/game.pcap";
    if (captured) {
        const Bytes end_marker = Seal({0, 0x63, 'e', 'n', 'd'});
        probe.Send(end_marker);
        ASSERT_TRUE(capture.WaitForDatagram(end_marker, 20s)) << "the capture stopped early";
        ASSERT_TRUE(capture.Stop()) << "dumpcap did not end cleanly";
        capture_path = capture.path();
        chmod(capture_path.c_str(), 0644);
    } else {
        std::string error;
        ASSERT_TRUE(WriteTraceCapture(trace.datagrams(), port, dir.path, capture_path, error)) << error;
    }

    Decode decode = DecodeCapture(dir.path, capture_path, port, dissector);
    ASSERT_TRUE(decode.ok) << decode.error;
    ASSERT_FALSE(decode.frames.empty());

    // Every datagram each test client sent or received is in the capture,
    // in its order, byte for byte (the probe's early markers may predate the
    // capture).
    std::map<std::pair<int, bool>, std::vector<std::string>> traced, seen;
    for (const TracedDatagram& d : trace.datagrams())
        if (d.client_port != probe.local_port()) traced[{d.client_port, d.to_server}].push_back(Hex(d.bytes));
    for (const Frame& f : decode.frames) {
        bool to_server = f.dst() == port;
        int client = to_server ? f.src() : f.dst();
        if (client != probe.local_port()) seen[{client, to_server}].push_back(f.payload());
    }
    EXPECT_EQ(seen, traced) << "the capture differs from what the test clients saw";

    // Direction and checksum on every datagram.
    std::map<std::string, const Malformed*> by_payload;
    for (const Malformed& m : malformed) by_payload[Hex(m.bytes)] = &m;
    const std::set<std::string> marker_payloads = {Hex(start_marker),
                                                   Hex(Seal({0, 0x63, 'e', 'n', 'd'}))};
    std::set<std::string> malformed_seen;
    for (const Frame& f : decode.frames) {
        SCOPED_TRACE("frame " + f.One("frame.number") + " payload " + f.payload());
        EXPECT_EQ(f.Number("lumdra.direction"), f.src() == port ? 1 : 0);
        for (const std::string& message : f.All("_ws.expert.message")) {
            EXPECT_EQ(message.find("Lua Error"), std::string::npos) << message;
            EXPECT_EQ(message.find("Malformed Packet"), std::string::npos) << message;
        }
        auto m = by_payload.find(f.payload());
        if (m != by_payload.end()) {
            SCOPED_TRACE(m->second->what);
            malformed_seen.insert(m->first);
            EXPECT_TRUE(f.Has(m->second->expert)) << "no " << m->second->expert << " expert item";
            EXPECT_EQ(f.Number("lumdra.checksum.status"),
                      m->second->expert == "lumdra.checksum_bad" ? 0 : 1);
            continue;
        }
        if (marker_payloads.count(f.payload())) {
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
    EXPECT_EQ(malformed_seen.size(), malformed.size()) << "not every malformed datagram was captured";

    // Every type, each way it travels.
    std::map<std::pair<int, int>, int> type_counts;  // (type, from server) -> datagrams
    for (const Frame& f : decode.frames) type_counts[{f.type(), f.src() == port}]++;
    for (auto [type, from_server] :
         std::vector<std::pair<int, int>>{{PKT_JOIN, 0}, {PKT_SETUP, 1}, {PKT_GO, 0}, {PKT_GO, 1},
                                          {PKT_CLIENT_TICS, 0}, {PKT_SERVER_TICS, 1},
                                          {PKT_RESEND, 0}, {PKT_RESEND, 1}, {PKT_MISC, 0},
                                          {PKT_MISC, 1}, {PKT_QUIT, 0}, {PKT_QUIT, 1},
                                          {PKT_SHUTDOWN, 1}, {PKT_WAD, 0}, {PKT_WAD, 1},
                                          {PKT_BACKOFF, 1}})
        EXPECT_GE((type_counts[{type, from_server}]), 1)
            << "type " << type << (from_server ? " from" : " to") << " the server not decoded";

    std::map<int, SimClient*> by_port;
    for (SimClient* s : clients) by_port[s->local_port()] = s;

    int setups = 0, server_tic_packets = 0, backoffs = 0, wad_found = 0, wad_empty = 0;
    std::map<int, std::vector<std::pair<int32_t, int>>> tic_packets;  // per client port
    std::map<int, int> go_to_server, go_from_server, shutdowns, misc_relayed, backoffs_to;
    std::map<int, std::vector<std::pair<int, int32_t>>> quits_relayed;  // per client port
    for (const Frame& f : decode.frames) {
        SCOPED_TRACE("frame " + f.One("frame.number") + " payload " + f.payload());
        const bool from_server = f.src() == port;
        const int client_port = from_server ? f.dst() : f.src();
        auto sim = by_port.find(client_port);
        if (sim == by_port.end()) {
            // The outsider's wad requests and their replies.
            if (f.type() == PKT_WAD && from_server && f.Number("lumdra.wad.reply") == 1) {
                ++wad_found;
                EXPECT_EQ(f.One("lumdra.wad.name"), "maps.wad");
                EXPECT_EQ(f.One("lumdra.wad.url"), "mirror/maps.zip");
            } else if (f.type() == PKT_WAD && from_server && f.Number("lumdra.wad.reply") == 0) {
                ++wad_empty;
            } else if (f.type() == PKT_WAD && !from_server && !by_payload.count(f.payload())) {
                EXPECT_EQ(f.Number("lumdra.wad.slot"), 0);
                EXPECT_TRUE(f.One("lumdra.wad.name") == "MAPS.WAD" || f.One("lumdra.wad.name") == "a.wad")
                    << f.One("lumdra.wad.name");
            }
            continue;
        }
        const SimClient& client = *sim->second;
        const int slot = client.slot();
        switch (f.type()) {
        case PKT_JOIN:
            EXPECT_EQ(f.Number("lumdra.join.slot"), -1);
            break;
        case PKT_SETUP: {
            ++setups;
            // The setup fields are the options the server was given.
            EXPECT_EQ(f.Number("lumdra.setup.players"), 3);
            EXPECT_EQ(f.Number("lumdra.setup.your_player"), slot);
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
            // The other option bytes are the defaults, in index order.
            std::vector<std::string> options;
            std::array<uint8_t, kGameOptionCount> defaults = DefaultGameOptions();
            for (size_t i = 0; i < kGameOptionCount; ++i)
                if (i != GO_FLAG_R && i != GO_FLAG_F && i != GO_FLAG_N &&
                    (i < GO_TIMESTAMP || i >= GO_TIMESTAMP + 4))
                    options.push_back(std::to_string(defaults[i]));
            EXPECT_EQ(f.All("lumdra.setup.option"), options);
            // The start time, as the server stamped it.
            std::tm tm{};
            const std::string stamp = f.One("lumdra.setup.start_time");
            ASSERT_NE(strptime(stamp.c_str(), "%b %d, %Y %H:%M:%S", &tm), nullptr) << stamp;
            const time_t decoded = timegm(&tm);
            EXPECT_GE(decoded, started_at - 2) << stamp;
            EXPECT_LE(decoded, ended_at + 2) << stamp;
            break;
        }
        case PKT_GO:
            if (from_server) {
                ++go_from_server[client_port];
                EXPECT_EQ(f.Number("lumdra.tic"), 0);
            } else {
                ++go_to_server[client_port];
                EXPECT_EQ(f.Number("lumdra.slot"), slot);
            }
            break;
        case PKT_CLIENT_TICS: {
            // Each command is the one the client made for its tic.
            EXPECT_EQ(f.Number("lumdra.slot"), slot);
            const auto& tics = f.All("lumdra.command.tic");
            const auto& commands = f.All("lumdra.command");
            EXPECT_EQ(static_cast<long>(tics.size()), f.Number("lumdra.tics.count"));
            ASSERT_EQ(tics.size(), commands.size());
            for (size_t k = 0; k < tics.size(); ++k) {
                const int32_t t = std::stoi(tics[k]);
                EXPECT_EQ(t, f.Number("lumdra.tic") + static_cast<long>(k));
                if (t == gap_tic) {
                    EXPECT_EQ(commands[k], Hex(CommandFor(slot, t)));
                } else {
                    ASSERT_LT(static_cast<size_t>(t), client.made().size()) << "tic " << t;
                    EXPECT_EQ(commands[k], Hex(client.made()[static_cast<size_t>(t)])) << "tic " << t;
                }
            }
            break;
        }
        case PKT_SERVER_TICS: {
            ++server_tic_packets;
            const long first = f.Number("lumdra.tic");
            const long count = f.Number("lumdra.server_tics.count");
            tic_packets[client_port].emplace_back(static_cast<int32_t>(first), static_cast<int>(count));
            const auto& group_tics = f.All("lumdra.group.tic");
            const auto& group_counts = f.All("lumdra.group.count");
            const auto& slots = f.All("lumdra.entry.slot");
            const auto& commands = f.All("lumdra.command");
            ASSERT_EQ(static_cast<long>(group_tics.size()), count);
            ASSERT_EQ(group_counts.size(), group_tics.size());
            ASSERT_EQ(slots.size(), commands.size());
            // Every tic group holds each player still in at that tic, with
            // the command that player's client made for it.
            size_t entry = 0;
            for (long g = 0; g < count; ++g) {
                const int32_t t = std::stoi(group_tics[g]);
                EXPECT_EQ(t, first + g);
                std::vector<std::string> want_slots, want_commands;
                for (const SimClient* s : clients) {
                    if (t >= s->config().quit_tic) continue;
                    want_slots.push_back(std::to_string(s->slot()));
                    ASSERT_LT(static_cast<size_t>(t), s->made().size()) << "tic " << t;
                    want_commands.push_back(Hex(s->made()[static_cast<size_t>(t)]));
                }
                // Slots ascend in a group.
                std::vector<size_t> order(want_slots.size());
                for (size_t i = 0; i < order.size(); ++i) order[i] = i;
                std::sort(order.begin(), order.end(),
                          [&](size_t x, size_t y) { return std::stoi(want_slots[x]) < std::stoi(want_slots[y]); });
                const size_t k = std::stoul(group_counts[g]);
                ASSERT_EQ(k, want_slots.size()) << "tic " << t;
                ASSERT_LE(entry + k, slots.size());
                for (size_t i = 0; i < k; ++i, ++entry) {
                    EXPECT_EQ(slots[entry], want_slots[order[i]]) << "tic " << t;
                    EXPECT_EQ(commands[entry], want_commands[order[i]]) << "tic " << t;
                }
            }
            EXPECT_EQ(entry, slots.size());
            break;
        }
        case PKT_RESEND:
            if (from_server) {
                // The answer to the gap: where the server wants tics from.
                EXPECT_EQ(client_port, b.local_port());
                EXPECT_GE(f.Number("lumdra.tic"), 0);
                EXPECT_LT(f.Number("lumdra.tic"), gap_tic);
            } else {
                EXPECT_EQ(f.Number("lumdra.slot"), slot);
            }
            break;
        case PKT_MISC: {
            EXPECT_EQ(f.Number("lumdra.slot"), c.slot());
            Bytes body = {0, static_cast<uint8_t>(c.slot())};
            body.insert(body.end(), misc_rest.begin(), misc_rest.end());
            EXPECT_EQ(f.One("lumdra.misc.body"), Hex(body));
            EXPECT_EQ(f.Number("lumdra.misc.length"), static_cast<long>(body.size()));
            if (from_server) ++misc_relayed[client_port];
            break;
        }
        case PKT_QUIT:
            if (from_server) {
                quits_relayed[client_port].emplace_back(static_cast<int>(f.Number("lumdra.slot")),
                                                        static_cast<int32_t>(f.Number("lumdra.tic")));
            } else {
                EXPECT_EQ(f.Number("lumdra.slot"), slot);
                EXPECT_EQ(f.Number("lumdra.tic"), client.config().quit_tic);
            }
            break;
        case PKT_SHUTDOWN:
            ++shutdowns[client_port];
            break;
        case PKT_BACKOFF:
            ++backoffs;
            ++backoffs_to[client_port];
            break;
        default:
            ADD_FAILURE() << "unexpected type " << f.type();
        }
    }
    EXPECT_GE(setups, 6);  // two per join
    EXPECT_GE(server_tic_packets, 10);
    EXPECT_GE(backoffs, 1);
    EXPECT_EQ(wad_found, 1);
    EXPECT_GE(wad_empty, 1);
    for (const SimClient* s : clients) {
        SCOPED_TRACE("client in slot " + std::to_string(s->slot()));
        const int p = s->local_port();
        EXPECT_GE(go_to_server[p], 2) << "both readiness rounds";
        EXPECT_GE(go_from_server[p], 2);
        EXPECT_EQ(shutdowns[p], 1);
        EXPECT_EQ(misc_relayed[p], 1);
        // The quits relayed to it: the first and the second player's,
        // each as often as it was repeated; the last one ended the game.
        EXPECT_EQ(quits_relayed[p], s->quits());
        std::set<std::pair<int, int32_t>> distinct(s->quits().begin(), s->quits().end());
        EXPECT_EQ(distinct, (std::set<std::pair<int, int32_t>>{{a.slot(), kFirstQuit},
                                                                {c.slot(), kSecondQuit}}));
        // The tic packets decoded for it are the ones it took in, in order.
        std::vector<std::pair<int32_t, int>> want;
        for (const SimTicPacket& t : s->tic_packets()) want.emplace_back(t.first_tic, t.count);
        EXPECT_EQ(tic_packets[p], want);
    }
    EXPECT_GE(backoffs_to[b.local_port()], 1) << "the player far ahead was told to back off";
    EXPECT_GE(b.counts().backoffs, 1);
    EXPECT_GE(b.counts().server_resends, 1);
}

}  // namespace
