#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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

bool ServerProcess::Start(const std::vector<std::string>& args) {
    ChildSpec spec;
    spec.argv = launcher_;
    spec.argv.push_back(program_);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.search_path = !launcher_.empty();
    spec.environment = environment_;
    if (stderr_as_journal_) spec.name_stderr_pipe_in = "JOURNAL_STREAM";
    if (stdout_as_journal_) spec.name_stdout_pipe_in = "JOURNAL_STREAM";
    spec.out = ToPipe();
    spec.err = ToPipe();
    spec.leak_descriptors = inherited_descriptors_;
    out_consumed_ = err_consumed_ = 0;
    return child_.Start(spec);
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
        if (!child_.WaitExit(5s)) child_.Kill();
    }
    return false;
}

std::optional<std::string> ServerProcess::WaitForLine(Stream stream, const std::string& needle,
                                                      std::chrono::milliseconds timeout) {
    const std::string& text = child_.Text(stream);
    size_t& from = consumed(stream);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (;;) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) break;
            std::string line = text.substr(from, end - from);
            from = end + 1;
            if (line.find(needle) != std::string::npos) return line;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (!child_.Open(Stream::Out) && !child_.Open(Stream::Err)))
            return std::nullopt;
        child_.Pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                             std::chrono::milliseconds(100)));
    }
}

std::vector<std::string> ServerProcess::Lines(Stream stream) {
    child_.Pump(0ms);
    std::vector<std::string> lines;
    const std::string& text = child_.Text(stream);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string ServerProcess::Text(Stream stream) {
    child_.Pump(0ms);
    return child_.Text(stream);
}

void ServerProcess::Signal(int signo) { child_.Signal(signo); }

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
    std::optional<int> status = child_.WaitExit(timeout);
    // Collect what the process wrote before it ended.
    if (status) child_.ReadToEnd(1s);
    return status;
}
