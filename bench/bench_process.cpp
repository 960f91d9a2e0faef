#include "bench/bench_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Every child still running, so a bench stopped by Ctrl-C or SIGTERM takes
// them with it instead of leaving servers behind.
constexpr int kMaxChildren = 8192;
volatile sig_atomic_t children[kMaxChildren];
volatile sig_atomic_t children_used = 0;

void KillChildrenAndExit(int signo) {
    for (int i = 0; i < children_used; ++i)
        if (children[i] > 0) kill(static_cast<pid_t>(children[i]), SIGKILL);
    _exit(128 + signo);
}

void Remember(pid_t pid) {
    static bool installed = false;
    if (!installed) {
        struct sigaction action {};
        action.sa_handler = KillChildrenAndExit;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        installed = true;
    }
    for (int i = 0; i < children_used; ++i) {
        if (children[i] == 0) {
            children[i] = pid;
            return;
        }
    }
    if (children_used < kMaxChildren) {
        children[children_used] = pid;
        children_used = children_used + 1;
    }
}

void Forget(pid_t pid) {
    for (int i = 0; i < children_used; ++i)
        if (children[i] == pid) children[i] = 0;
}

}  // namespace

BenchChild::~BenchChild() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        Forget(pid_);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

bool BenchChild::Start(const std::string& path, const std::vector<std::string>& args) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing else: not even what this bench was handed by its own parent.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> text{path};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    Remember(pid_);
    return true;
}

bool BenchChild::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (text_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return false;
        pollfd fd{out_fd_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        text_.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool BenchChild::Pin(std::span<const int> cpus) {
    if (cpus.empty() || pid_ <= 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(pid_, sizeof set, &set) == 0;
}

long BenchChild::AnonKib() const {
    if (pid_ <= 0) return -1;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

int64_t BenchChild::ScheduledNs() const {
    if (pid_ <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

BenchChild::Switches BenchChild::ContextSwitches() const {
    Switches s;
    if (pid_ <= 0) return s;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            s.voluntary = strtol(line.c_str() + 24, nullptr, 10);
        else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            s.involuntary = strtol(line.c_str() + 27, nullptr, 10);
    }
    std::ifstream sched("/proc/" + std::to_string(pid_) + "/sched");
    while (std::getline(sched, line)) {
        size_t colon = line.find(':');
        if (line.rfind("se.nr_migrations", 0) == 0 && colon != std::string::npos)
            s.migrations = strtol(line.c_str() + colon + 1, nullptr, 10);
    }
    return s;
}

int BenchChild::LastCpu() const {
    if (pid_ <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t name_end = text.rfind(')');  // the name in brackets may hold spaces
    if (name_end == std::string::npos) return -1;
    std::stringstream fields(text.substr(name_end + 1));
    std::string field;
    // The processor is field 39; the state after the name is field 3.
    for (int f = 3; f <= 39; ++f)
        if (!(fields >> field)) return -1;
    return static_cast<int>(strtol(field.c_str(), nullptr, 10));
}

int BenchChild::StrayDescriptors() const {
    if (pid_ <= 0) return 0;
    std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    int stray = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (strtol(entry.path().filename().c_str(), nullptr, 10) <= 2) continue;
        std::error_code link_error;
        std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (!link_error && target.rfind("socket:", 0) != 0) ++stray;
    }
    return stray;
}

void BenchChild::Signal(int signo) {
    if (pid_ > 0) kill(pid_, signo);
}

int BenchChild::Reap(std::chrono::milliseconds timeout, rusage& usage) {
    if (pid_ <= 0) return -1;
    auto deadline = Clock::now() + timeout;
    int raw = 0;
    while (wait4(pid_, &raw, WNOHANG, &usage) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            wait4(pid_, &raw, 0, &usage);
            break;
        }
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    Forget(pid_);
    pid_ = -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

bool PinThisThread(std::span<const int> cpus) {
    if (cpus.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

double UserSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

double SystemSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

std::string MachineDescription() {
    std::string model = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon != std::string::npos) model = line.substr(colon + 2);
        break;
    }
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores online, " + model;
}
