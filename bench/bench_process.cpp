#include "bench/bench_process.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bench/bench_common.h"
#include "tests/support/server_process.h"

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
    const pid_t child_pid = pid();
    child_.Kill();
    Forget(child_pid);
}

bool BenchChild::Start(const std::string& path, const std::vector<std::string>& args) {
    Forget(pid());
    ChildSpec spec;
    spec.argv = {path};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.out = ToPipe();
    spec.err = ToNull();
    for (const auto& [name, value] : environment_) spec.environment.emplace_back(name, value);
    // Nothing else: not even what this bench was handed by its own parent.
    spec.close_inherited = true;
    if (!child_.Start(spec)) return false;
    Remember(child_.pid());
    return true;
}

bool BenchChild::StartOnPort(int port, const std::string& path,
                             const std::vector<std::string>& args) {
    std::vector<std::string> all{"-p", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    return port != 0 && Start(path, all);
}

int BenchChild::StartOnFreePort(const std::string& path, const std::vector<std::string>& args) {
    int port = FreeUdpPort();
    return StartOnPort(port, path, args) ? port : 0;
}

bool BenchChild::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (output().find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !child_.Open(Stream::Out)) return false;
        child_.Pump(left);
    }
    return true;
}

bool BenchChild::Pin(std::span<const int> cpus) {
    const pid_t child_pid = pid();
    if (cpus.empty() || child_pid <= 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(child_pid, sizeof set, &set) == 0;
}

long BenchChild::AnonKib() const {
    const pid_t child_pid = pid();
    if (child_pid <= 0) return -1;
    std::ifstream status("/proc/" + std::to_string(child_pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

int64_t BenchChild::ScheduledNs() const {
    const pid_t child_pid = pid();
    if (child_pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(child_pid) + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

BenchChild::Switches BenchChild::ContextSwitches() const {
    const pid_t child_pid = pid();
    Switches s;
    if (child_pid <= 0) return s;
    std::ifstream status("/proc/" + std::to_string(child_pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            s.voluntary = strtol(line.c_str() + 24, nullptr, 10);
        else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            s.involuntary = strtol(line.c_str() + 27, nullptr, 10);
    }
    std::ifstream sched("/proc/" + std::to_string(child_pid) + "/sched");
    while (std::getline(sched, line)) {
        size_t colon = line.find(':');
        if (line.rfind("se.nr_migrations", 0) == 0 && colon != std::string::npos)
            s.migrations = strtol(line.c_str() + colon + 1, nullptr, 10);
    }
    return s;
}

int BenchChild::LastCpu() const {
    const pid_t child_pid = pid();
    if (child_pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(child_pid) + "/stat");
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
    const pid_t child_pid = pid();
    if (child_pid <= 0) return 0;
    std::string dir = "/proc/" + std::to_string(child_pid) + "/fd";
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

void BenchChild::Signal(int signo) { child_.Signal(signo); }

int BenchChild::Reap(std::chrono::milliseconds timeout, rusage& usage) {
    const pid_t child_pid = pid();
    if (child_pid <= 0) return -1;
    std::optional<int> status = child_.WaitExit(timeout);
    int ended = status ? *status : child_.Kill();
    Forget(child_pid);
    usage = child_.usage();
    return ended;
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

void PrintMachine() {
    printf("machine: %s\n", MachineDescription().c_str());
    WarnWhenUnoptimised();
}

bool OpenCsv(const char* dir, const char* file, const char* program, const char* header,
             FILE*& csv) {
    csv = nullptr;
    if (dir[0] == '\0') return true;
    csv = fopen((std::string(dir) + "/" + file).c_str(), "w");
    if (csv == nullptr) {
        perror((std::string(program) + ": csv").c_str());
        return false;
    }
    fputs(header, csv);
    return true;
}
