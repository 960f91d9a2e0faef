// Wireshark's command-line tools for the dissector's tests: dumpcap records
// loopback traffic, text2pcap turns datagrams into a capture, tshark
// decodes a capture with the dissector into fields. The tools' paths come
// from the build (LUMDRA_TSHARK and the others, empty when not installed).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/packets.h"
#include "client/test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

// ---- Child processes ----

// Runs `argv` (looked up in PATH) to its end, at most `timeout`, with stdout
// and stderr going to the files named (empty: /dev/null) and HOME set to
// `home` when given. Returns its exit status, or -1 when it was killed for
// running too long or could not be started.
int RunCommand(const std::vector<std::string>& argv, const std::string& out_path,
               const std::string& err_path, const std::string& home = "",
               std::chrono::milliseconds timeout = 60s);

std::string ReadFile(const std::string& path);
bool Contains(const std::string& haystack, const Bytes& needle);
// Lower-case hex digits, no separators, as tshark prints bytes.
std::string Hex(const Bytes& bytes);
std::string Hex(const TicCommand& command);

// The dissector copied into `dir` (a TempDir made with mode 0755, so that
// tshark run as an unprivileged user can read it), readable by everyone;
// "" on failure.
std::string CopyDissector(const TempDir& dir);

// ---- tshark ----

// One decoded datagram: every occurrence of every field asked for, in order.
struct Frame {
    std::map<std::string, std::vector<std::string>> fields;

    const std::vector<std::string>& All(const std::string& name) const;
    std::string One(const std::string& name) const;  // the first, or ""
    long Number(const std::string& name) const;      // the first as a number; -99999 if none
    bool Has(const std::string& name) const { return !One(name).empty(); }
    int type() const { return static_cast<int>(Number("lumdra.type")); }
    int src() const { return static_cast<int>(Number("udp.srcport")); }
    int dst() const { return static_cast<int>(Number("udp.dstport")); }
    std::string payload() const { return One("udp.payload"); }
};

struct Decode {
    bool ok = false;
    std::string error;
    std::vector<Frame> frames;
};

// tshark, as an unprivileged user when run as root.
std::vector<std::string> TsharkCommand();

// Decodes `capture` with the dissector on UDP port `port` (Decode As), only
// through the layers that carry the protocol, and reads back `fields` of
// every frame. Scratch files go to `dir`.
Decode DecodeCapture(const std::string& dir, const std::string& capture, int port,
                     const std::string& dissector, const std::vector<std::string>& fields);

// ---- Recording traffic ----

// Keeps every datagram the test clients send or receive while it lives.
class TraceRecorder {
public:
    TraceRecorder();
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;
    const std::vector<TracedDatagram>& datagrams() const { return datagrams_; }

private:
    std::vector<TracedDatagram> datagrams_;
};

// dumpcap on the loopback interface, filtered on one UDP port, writing
// `dir`/game.pcapng. Stopped (by its pid) when it goes.
class LoopbackCapture {
public:
    LoopbackCapture(const std::string& dir, int port);
    ~LoopbackCapture() { Stop(); }
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Sends `marker` until it shows up in the file: only then is the
    // capture known to be running (dumpcap says "Capturing on" before it
    // has opened the interface). False when dumpcap fails or never writes;
    // why_not() then says why.
    bool WaitUntilCapturing(TestClient& sender, const Bytes& marker);

    // Waits until the datagram `bytes` is in the file: dumpcap writes in
    // arrival order, so everything before it is there too.
    bool WaitForDatagram(const Bytes& bytes, std::chrono::milliseconds timeout);

    // Ends the capture; dumpcap closes the file on SIGTERM. True when it
    // ended cleanly.
    bool Stop();

    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return path_; }

private:
    std::string path_, err_path_, why_not_;
    ChildProcess child_;
};

// The datagrams as a capture file at `path` (pcap, readable by everyone):
// one text2pcap run per client port, with dummy IP and UDP headers from
// 127.0.0.1, joined with mergecap. False, with `error` set, on failure.
bool WriteTraceCapture(const std::vector<TracedDatagram>& trace, int server_port,
                       const std::string& dir, const std::string& path, std::string& error);
