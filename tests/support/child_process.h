// One child process for tests and benches: a program started with
// posix_spawn, its stdin on /dev/null and its stdout and stderr sent to a
// pipe, a file or /dev/null, the pipes read with bounded waits, and its exit
// status and resource usage taken when it is reaped. The destructor kills
// and reaps a child still running, so a failing test leaves nothing behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class Stream { Out, Err };

// Where the child's stdout or stderr goes.
struct ChildOutput {
    enum class To { Null, Pipe, File };
    To to = To::Null;
    std::string path;  // File: created or emptied, mode 0644
};
inline ChildOutput ToNull() { return {}; }
inline ChildOutput ToPipe() { return {ChildOutput::To::Pipe, ""}; }
// An empty path means /dev/null.
inline ChildOutput ToFile(std::string path) {
    return path.empty() ? ToNull() : ChildOutput{ChildOutput::To::File, std::move(path)};
}

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is the program
    bool search_path = false;       // look argv[0] up in PATH
    // Changes to this process's environment: NAME=value is added (any NAME
    // there goes), nullopt takes NAME out. A name given twice is added twice
    // in order, so the first one is what the child's getenv sees.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // When set, a variable of this name is added last, naming the stderr
    // pipe as "device:inode" (as the journal names the stream of a service).
    std::string name_stderr_pipe_in;
    // The same for the stdout pipe (a service's stdout is the journal's
    // stream too).
    std::string name_stdout_pipe_in;
    ChildOutput out, err;
    // Hands the child this many more descriptors, 3 upwards, open on
    // /dev/null, as a careless parent would.
    int leak_descriptors = 0;
    // Closes every other descriptor from 3 up in the child, even those this
    // process inherited without close-on-exec.
    bool close_inherited = false;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts the child (killing and reaping one this object still holds, and
    // forgetting what it wrote). False when it could not be started.
    bool Start(const ChildSpec& spec);

    pid_t pid() const { return pid_; }  // kept after the child is reaped
    bool running() const { return pid_ > 0 && !reaped_; }
    void Signal(int signo);

    // Reads what the pipes hold and what arrives on them within `timeout`
    // (one wait). A pipe whose writer has closed is closed here too.
    void Pump(std::chrono::milliseconds timeout);
    // Pumps until both pipes are closed or `timeout` passes.
    void ReadToEnd(std::chrono::milliseconds timeout);
    const std::string& Text(Stream stream) const { return pipe(stream).text; }
    bool Open(Stream stream) const { return pipe(stream).fd >= 0; }

    // Waits for the child to end, reading its pipes meanwhile: its exit
    // status (0..255, or 128 + signal when killed), or nullopt when it is
    // still running after `timeout`. Once reaped it returns that status.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);

    // SIGKILL and reap; returns the exit status (that of an earlier end if
    // it is reaped already), or -1 when nothing was started.
    int Kill();

    // The child's resource usage, filled when it is reaped.
    const rusage& usage() const { return usage_; }

private:
    struct Pipe {
        int fd = -1;
        std::string text;  // everything read
    };
    const Pipe& pipe(Stream s) const { return s == Stream::Out ? out_ : err_; }
    void Reset();
    void Reaped(int raw);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    rusage usage_{};
    Pipe out_, err_;
};
