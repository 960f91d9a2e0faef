// A child process for the benchmarks: the server or the floor reflector,
// started with nothing but stdin, stdout and stderr (every descriptor of the
// bench is close-on-exec, and any it inherited is closed in the child), its
// stdout read until a banner, pinned to a set of cores, its anonymous memory
// and scheduling read from /proc and its resource usage taken when it is
// reaped (tests/support/child_process.h does the starting and reaping).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

class BenchChild {
public:
    BenchChild() = default;
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;
    ~BenchChild();  // kills and reaps a child still running

    // Starts `path` with `args`; stdout through a pipe, stderr to /dev/null.
    bool Start(const std::string& path, const std::vector<std::string>& args);

    // Variables added to the environment of the children started from now
    // on (NAME, value).
    void SetEnvironment(std::vector<std::pair<std::string, std::string>> variables) {
        environment_ = std::move(variables);
    }

    // Starts `path` with "-p port" first, then `args` (false for port 0);
    // StartOnFreePort picks a port that was free and returns it, or 0.
    bool StartOnPort(int port, const std::string& path, const std::vector<std::string>& args);
    int StartOnFreePort(const std::string& path, const std::vector<std::string>& args);

    // Reads stdout until it holds `needle` or `timeout` passes.
    bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

    // Waits for the banner both the server and the floor print once their
    // socket is open.
    bool WaitForBanner(std::chrono::milliseconds timeout) {
        return WaitForOutput("Listening on port", timeout);
    }

    // Pins the child to `cpus` (empty: leaves it where it is).
    bool Pin(std::span<const int> cpus);

    // Anonymous resident memory (RssAnon in /proc/pid/status) in KiB, or -1.
    long AnonKib() const;

    // CPU time the scheduler has given the child so far, in nanoseconds
    // (/proc/pid/schedstat), or 0: what a bench counts over part of a life.
    int64_t ScheduledNs() const;

    // Context switches of the child so far (/proc/pid/status): those it made
    // waiting, and those forced on it when another task took its core.
    struct Switches {
        long voluntary = 0, involuntary = 0;
        long migrations = 0;  // moves to another core (/proc/pid/sched)
    };
    Switches ContextSwitches() const;

    // The core the child runs on or last ran on (/proc/pid/stat), or -1.
    int LastCpu() const;

    // Descriptors of the child above stderr that are not sockets of its
    // own (all it should hold are its sockets): what a bench leaked into it.
    int StrayDescriptors() const;

    void Signal(int signo);

    // Reaps the child within `timeout` (SIGKILL after that). Returns its exit
    // status, 128 + signal when killed, or -1; fills its resource usage.
    int Reap(std::chrono::milliseconds timeout, rusage& usage);

    pid_t pid() const { return child_.running() ? child_.pid() : -1; }  // -1 once reaped
    const std::string& output() const { return child_.Text(Stream::Out); }

private:
    ChildProcess child_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

// Pins the calling thread to `cpus` (empty: leaves it).
bool PinThisThread(std::span<const int> cpus);

// Raises the soft limit on open descriptors to the hard limit.
void RaiseDescriptorLimit();

// Seconds of user and system time in a resource usage.
double UserSeconds(const rusage& usage);
double SystemSeconds(const rusage& usage);

// The machine the figures come from: cores online and the CPU model.
std::string MachineDescription();

// Opens `dir`/`file` for writing with `header` as its first line; `csv` is
// left null when `dir` is empty. False (with `program`: csv and the reason
// on stderr) when it cannot be opened.
bool OpenCsv(const char* dir, const char* file, const char* program, const char* header,
             FILE*& csv);

// Prints "machine: " and the description, then the note of a build
// without optimisation.
void PrintMachine();
