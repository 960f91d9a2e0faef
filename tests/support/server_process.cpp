#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

int FreeUdpPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            socklen_t len = sizeof addr;
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            close(fd);
            int port = ntohs(addr.sin_port);
            if (port >= 1024) return port;
        } else {
            close(fd);
        }
    }
    return 0;
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_.fd >= 0) close(out_.fd);
    if (err_.fd >= 0) close(err_.fd);
}

bool ServerProcess::Start(const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 in the child clears close-on-exec, so these reach the server.
    int null_fd = inherited_descriptors_ > 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    for (int i = 0; null_fd >= 0 && i < inherited_descriptors_; ++i)
        posix_spawn_file_actions_adddup2(&actions, null_fd, 3 + i);

    std::vector<std::string> argv_text = launcher_;
    argv_text.push_back(program_);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // This process's environment with the changes asked for.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes = environment_;
    if (stderr_as_journal_) {
        struct stat st {};
        fstat(err_pipe[1], &st);
        changes.emplace_back("JOURNAL_STREAM",
                             std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool changed = false;
        for (const auto& [name, value] : changes)
            changed = changed || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!changed) env_text.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env_text.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = launcher_.empty()
                 ? posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data())
                 : posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (null_fd >= 0) close(null_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_.fd = out_pipe[0];
    err_.fd = err_pipe[0];
    fcntl(out_.fd, F_SETFL, O_NONBLOCK);
    fcntl(err_.fd, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ServerProcess::SetEnvironment(const std::string& name, std::optional<std::string> value) {
    for (auto& entry : environment_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    environment_.emplace_back(name, std::move(value));
}

bool ServerProcess::StartOnFreePort(const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeUdpPort();
        std::vector<std::string> all{"-p", std::to_string(port_)};
        all.insert(all.end(), args.begin(), args.end());
        if (!Start(all)) return false;
        if (WaitForLine(Stream::Out, "Listening on port")) return true;
        // The port was taken between the check and the open: try another.
        // A server that is still running (its banner late on a loaded
        // machine) is ended, so no attempt leaves a process behind.
        if (!WaitExit(5s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_.fd >= 0) close(out_.fd);
        if (err_.fd >= 0) close(err_.fd);
        out_ = {};
        err_ = {};
        pid_ = -1;
        exited_ = false;
    }
    return false;
}

void ServerProcess::Pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready <= 0) return;
    Pipe* pipes[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(pipes[i]->fd, chunk, sizeof chunk);
            if (n > 0) {
                pipes[i]->text.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {  // writer closed: stop polling this pipe
                close(pipes[i]->fd);
                pipes[i]->fd = -1;
            }
            break;
        }
    }
}

std::optional<std::string> ServerProcess::WaitForLine(Stream stream, const std::string& needle,
                                                      std::chrono::milliseconds timeout) {
    Pipe& p = pipe_for(stream);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (;;) {
            size_t end = p.text.find('\n', p.consumed);
            if (end == std::string::npos) break;
            std::string line = p.text.substr(p.consumed, end - p.consumed);
            p.consumed = end + 1;
            if (line.find(needle) != std::string::npos) return line;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (out_.fd < 0 && err_.fd < 0)) return std::nullopt;
        Pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                      std::chrono::milliseconds(100)));
    }
}

std::vector<std::string> ServerProcess::Lines(Stream stream) {
    Pump(0ms);
    std::vector<std::string> lines;
    const std::string& text = pipe_for(stream).text;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string ServerProcess::Text(Stream stream) {
    Pump(0ms);
    return pipe_for(stream).text;
}

void ServerProcess::Signal(int signo) {
    if (running()) kill(pid_, signo);
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Pump(10ms);
    }
    // Collect what the process wrote before it ended.
    for (int i = 0; i < 20 && (out_.fd >= 0 || err_.fd >= 0); ++i) Pump(50ms);
    return status_;
}
