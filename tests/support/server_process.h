// Runs the built lumdra_server as a child process for end-to-end tests:
// arguments in, stdout and stderr read back line by line, signals, exit
// status. The destructor kills and reaps a child that is still running, so a
// failing test never leaves a server behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

using namespace std::chrono_literals;

// A loopback UDP port that was free a moment ago.
int FreeUdpPort();

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() = default;  // the child is killed and reaped with it

    // Starts the server binary with `args` (argv[1..]). Returns false when it
    // could not be started.
    bool Start(const std::vector<std::string>& args);

    // Makes later starts run the server under a launcher such as valgrind:
    // `launcher` (its program first) comes before the server's path and its
    // arguments. The launcher's program is looked up in PATH.
    void RunUnder(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    // Makes later starts run another built program in place of the server
    // (the operators' test client, say), with the same pipes and waits.
    void UseProgram(std::string path) { program_ = std::move(path); }

    // Makes later starts hand the server `count` more open descriptors, 3
    // upwards (all /dev/null), as a careless parent would. The caller sees to
    // it that the descriptor limit allows them.
    void InheritDescriptors(int count) { inherited_descriptors_ = count; }

    // Starts it with `-p port` first, then `args`, and waits for the banner.
    // The port is chosen with FreeUdpPort().
    bool StartOnFreePort(const std::vector<std::string>& args = {});

    // Makes later starts add NAME=value to the server's environment (or
    // replace NAME there); a value of nullopt takes NAME out of it.
    void SetEnvironment(const std::string& name, std::optional<std::string> value);

    // Makes later starts name the server's stderr pipe in JOURNAL_STREAM, as
    // the journal names the stream it hands a service.
    void StderrAsJournal(bool on) { stderr_as_journal_ = on; }
    // The same for the stdout pipe.
    void StdoutAsJournal(bool on) { stdout_as_journal_ = on; }

    int port() const { return port_; }
    pid_t pid() const { return child_.pid(); }

    // Waits for a complete line containing `needle` on the stream, reading
    // from where the previous wait on that stream stopped. Returns the line.
    std::optional<std::string> WaitForLine(Stream stream, const std::string& needle,
                                           std::chrono::milliseconds timeout = 10s);

    // Every complete line read so far on the stream (and what is readable now).
    std::vector<std::string> Lines(Stream stream);

    // All text read so far on the stream, partial last line included.
    std::string Text(Stream stream);

    void Signal(int signo);

    // Waits for the process to end; returns its exit status (0..255), or
    // 128 + signal when killed, or nullopt on timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);

    bool running() const { return child_.running(); }

private:
    size_t& consumed(Stream s) { return s == Stream::Out ? out_consumed_ : err_consumed_; }

    std::vector<std::string> launcher_;
    std::string program_ = LUMDRA_SERVER_PATH;

    std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
    bool stderr_as_journal_ = false;
    bool stdout_as_journal_ = false;
    int inherited_descriptors_ = 0;
    int port_ = 0;
    ChildProcess child_;
    size_t out_consumed_ = 0, err_consumed_ = 0;  // where WaitForLine goes on from
};
