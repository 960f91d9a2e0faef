#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `changes` made.
std::vector<std::string> ChangedEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool changed = false;
        for (const auto& [name, value] : changes)
            changed = changed || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!changed) text.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) text.push_back(name + "=" + *value);
    return text;
}

std::vector<char*> Pointers(std::vector<std::string>& text) {
    std::vector<char*> out;
    for (std::string& s : text) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Sends descriptor `target` of the child where `output` says. A pipe's ends
// are left in `read_end` and `write_end`; the caller closes the write end
// once the child holds its copy.
bool Direct(posix_spawn_file_actions_t& actions, const ChildOutput& output, int target,
            int& read_end, int& write_end) {
    switch (output.to) {
        case ChildOutput::To::Pipe: {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) return false;
            read_end = ends[0];
            write_end = ends[1];
            // dup2 in the child clears close-on-exec on the copy.
            posix_spawn_file_actions_adddup2(&actions, write_end, target);
            return true;
        }
        case ChildOutput::To::File:
            posix_spawn_file_actions_addopen(&actions, target, output.path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            return true;
        case ChildOutput::To::Null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
            return true;
    }
    return false;
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() { Reset(); }

void ChildProcess::Reset() {
    Kill();
    CloseIfOpen(out_.fd);
    CloseIfOpen(err_.fd);
    out_ = {};
    err_ = {};
    pid_ = -1;
    reaped_ = false;
    status_ = -1;
    usage_ = {};
}

bool ChildProcess::Start(const ChildSpec& spec) {
    Reset();
    if (spec.argv.empty()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out_write = -1, err_write = -1, null_fd = -1;
    bool ready = Direct(actions, spec.out, 1, out_.fd, out_write) &&
                 Direct(actions, spec.err, 2, err_.fd, err_write);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.leak_descriptors > 0) null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; null_fd >= 0 && i < spec.leak_descriptors; ++i)
        posix_spawn_file_actions_adddup2(&actions, null_fd, 3 + i);
    // Above those it means to hand on (the /dev/null copy among the rest).
    if (spec.close_inherited)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3 + std::max(0, spec.leak_descriptors));

    std::vector<std::pair<std::string, std::optional<std::string>>> changes = spec.environment;
    auto name_pipe = [&changes](const std::string& name, int fd) {
        if (name.empty() || fd < 0) return;
        struct stat st {};
        fstat(fd, &st);
        changes.emplace_back(name, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    };
    name_pipe(spec.name_stderr_pipe_in, err_write);
    name_pipe(spec.name_stdout_pipe_in, out_write);
    std::vector<std::string> env_text = ChangedEnvironment(changes);
    std::vector<std::string> argv_text = spec.argv;
    std::vector<char*> argv = Pointers(argv_text), envp = Pointers(env_text);

    int rc = -1;
    if (ready)
        rc = spec.search_path
                 ? posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data())
                 : posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    CloseIfOpen(null_fd);
    CloseIfOpen(out_write);
    CloseIfOpen(err_write);
    for (int fd : {out_.fd, err_.fd})
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::Signal(int signo) {
    if (running()) kill(pid_, signo);
}

void ChildProcess::Pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
    // With both pipes closed this only waits, as a pause between looks.
    int ready = poll(fds, 2, static_cast<int>(std::max<long>(0, timeout.count())));
    if (ready <= 0) return;  // nothing, or a signal: the caller looks again
    Pipe* pipes[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(pipes[i]->fd, chunk, sizeof chunk);
            if (n > 0) {
                pipes[i]->text.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) CloseIfOpen(pipes[i]->fd);  // writer gone
            break;
        }
    }
}

void ChildProcess::ReadToEnd(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (out_.fd >= 0 || err_.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        Pump(std::min(left, std::chrono::milliseconds(50)));
    }
}

void ChildProcess::Reaped(int raw) {
    reaped_ = true;
    if (WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) status_ = 128 + WTERMSIG(raw);
    else status_ = -1;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    while (!reaped_) {
        int raw = 0;
        pid_t r = wait4(pid_, &raw, WNOHANG, &usage_);
        if (r == pid_) {
            Reaped(raw);
            break;
        }
        if (r < 0 && errno == ECHILD) {  // not ours to reap any more
            reaped_ = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Short looks, so the end is seen within a millisecond.
        Pump(std::min(left, std::chrono::milliseconds(1)));
    }
    return status_;
}

int ChildProcess::Kill() {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    kill(pid_, SIGKILL);
    int raw = 0;
    pid_t r;
    do r = wait4(pid_, &raw, 0, &usage_);
    while (r < 0 && errno == EINTR);
    if (r == pid_) Reaped(raw);
    else reaped_ = true;
    return status_;
}
