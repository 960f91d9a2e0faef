#include "tests/support/wireshark_tools.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/support/split_list.h"

using Clock = std::chrono::steady_clock;

namespace {

// stdin on /dev/null, HOME set when `home` is given.
ChildSpec Command(const std::vector<std::string>& argv, const std::string& out_path,
                  const std::string& err_path, const std::string& home) {
    ChildSpec spec;
    spec.argv = argv;
    spec.search_path = true;
    spec.out = ToFile(out_path);
    spec.err = ToFile(err_path);
    if (!home.empty()) spec.environment.emplace_back("HOME", home);
    return spec;
}

// The child's exit status within `timeout`; -1 when it is killed for
// running longer, or was never started.
int ExitOrKill(ChildProcess& child, std::chrono::milliseconds timeout) {
    if (std::optional<int> status = child.WaitExit(timeout)) return *status;
    child.Kill();
    return -1;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, const std::string& out_path,
               const std::string& err_path, const std::string& home,
               std::chrono::milliseconds timeout) {
    ChildProcess child;
    if (!child.Start(Command(argv, out_path, err_path, home))) return -1;
    return ExitOrKill(child, timeout);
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

std::string CopyDissector(const TempDir& dir) {
    if (dir.path().empty()) return "";
    std::string copy = dir.path() + "/lumdra_server.lua";
    if (RunCommand({"cp", LUMDRA_DISSECTOR, copy}, "", "") != 0) return "";
    chmod(copy.c_str(), 0644);
    return copy;
}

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

const std::vector<std::string>& Frame::All(const std::string& name) const {
    static const std::vector<std::string> none;
    auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
}

std::string Frame::One(const std::string& name) const {
    const auto& all = All(name);
    return all.empty() ? "" : all[0];
}

long Frame::Number(const std::string& name) const {
    std::string v = One(name);
    return v.empty() ? -99999 : std::stol(v, nullptr, 0);
}

Decode DecodeCapture(const std::string& dir, const std::string& capture, int port,
                     const std::string& dissector, const std::vector<std::string>& fields) {
    std::vector<std::string> command = TsharkCommand();
    for (const std::string& a :
         {std::string("-n"), std::string("-r"), capture, std::string("-X"),
          "lua_script:" + dissector, std::string("-d"),
          "udp.port==" + std::to_string(port) + ",lumdra", std::string("-T"), std::string("fields"),
          std::string("-E"), std::string("separator=|"), std::string("-E"),
          std::string("aggregator=;"), std::string("-E"), std::string("occurrence=a"),
          // Only the layers that carry the protocol: no other dissector
          // registered on a client's port may take a datagram.
          std::string("--disable-protocol"), std::string("ALL"), std::string("--enable-protocol"),
          std::string("frame,eth,ethertype,ip,udp,lumdra")})
        command.push_back(a);
    for (const std::string& field : fields) {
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
        // An empty line is no columns; an empty column no values.
        std::vector<std::string_view> columns =
            line.empty() ? std::vector<std::string_view>{} : SplitList(line, '|');
        if (columns.size() != fields.size()) {
            out.error = "unexpected decode line: " + line;
            return out;
        }
        Frame frame;
        for (size_t i = 0; i < fields.size(); ++i) {
            std::vector<std::string> values;
            if (!columns[i].empty())
                for (std::string_view value : SplitList(columns[i], ';'))
                    values.emplace_back(value);
            frame.fields[fields[i]] = std::move(values);
        }
        out.frames.push_back(std::move(frame));
    }
    out.ok = true;
    return out;
}

TraceRecorder::TraceRecorder() {
    SetDatagramTrace([this](const TracedDatagram& d) { datagrams_.push_back(d); });
}

TraceRecorder::~TraceRecorder() { SetDatagramTrace({}); }

LoopbackCapture::LoopbackCapture(const std::string& dir, int port) : path_(dir + "/game.pcapng") {
    if (std::string(LUMDRA_DUMPCAP).empty()) {
        why_not_ = "dumpcap is not installed";
        return;
    }
    err_path_ = dir + "/dumpcap.err";
    if (!child_.Start(Command({LUMDRA_DUMPCAP, "-q", "-i", "lo", "-f",
                               "udp port " + std::to_string(port), "-w", path_},
                              "", err_path_, "")))
        why_not_ = "dumpcap could not be started";
}

bool LoopbackCapture::WaitUntilCapturing(TestClient& sender, const Bytes& marker) {
    for (int attempt = 0; attempt < 15 && child_.running(); ++attempt) {
        sender.Send(marker);
        if (WaitForDatagram(marker, 1s)) return true;
    }
    if (why_not_.empty()) why_not_ = "dumpcap did not capture a datagram within 15 s";
    Stop();
    return false;
}

bool LoopbackCapture::WaitForDatagram(const Bytes& bytes, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (int i = 0; i < 100000 && Clock::now() < deadline; ++i) {
        if (Contains(ReadFile(path_), bytes)) return true;
        if (child_.running() && child_.WaitExit(0ms)) {
            std::string err = ReadFile(err_path_);
            size_t line = err.find("dumpcap:");
            why_not_ =
                "dumpcap could not capture: " +
                (line == std::string::npos ? err : err.substr(line, err.find('\n', line) - line));
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool LoopbackCapture::Stop() {
    if (!child_.running()) return false;
    child_.Signal(SIGTERM);
    return ExitOrKill(child_, 20s) == 0;
}

// One text2pcap run per client port, since the ports of its dummy UDP
// header are fixed per run; "I" marks a datagram to the server, "O" one
// from it.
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
        int status =
            RunCommand({LUMDRA_TEXT2PCAP, "-q", "-D", "-4", "127.0.0.1,127.0.0.1", "-u",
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
