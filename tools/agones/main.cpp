// lumdra_agones: runs lumdra_server as its child under Agones. The server's
// notify messages become SDK calls: READY=1 -> Ready, each WATCHDOG=1 ->
// Health, the first player -> Allocate, X_LUMDRA_STATE and X_LUMDRA_PLAYERS
// -> labels, a clean exit -> Shutdown. One thread; the only waits are poll
// and the SDK calls, each bounded.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "tools/agones/notify.h"
#include "tools/agones/options.h"
#include "tools/agones/sdk.h"

#ifndef LUMDRA_VERSION
#define LUMDRA_VERSION "unknown"
#endif

namespace {

// Exit statuses of the adapter's own failures; otherwise it ends with the
// server's status.
constexpr int kExitUsage = 2;
constexpr int kExitSdk = 3;
constexpr int kExitNoServer = 127;

constexpr int kFirstRetryMs = 100;
constexpr int kLongestRetryMs = 2000;

int64_t NowMs() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // the monotonic clock is always there
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What the adapter knows and has told the SDK server; owned by main.
struct AdapterState {
    pid_t server = -1;
    bool server_ended = false;
    int wait_status = 0;
    int forwarded_signal = 0;

    bool server_ready = false;    // READY=1 seen
    bool ready_accepted = false;  // the SDK server took Ready
    int64_t ready_seen_ms = 0;
    bool gave_up = false;  // Ready never accepted within the wait

    char state[64] = {};  // latest X_LUMDRA_STATE
    char state_sent[64] = {};
    int players = -1;  // latest X_LUMDRA_PLAYERS
    int players_sent = -1;
    bool allocate_wanted = false;
    bool allocate_accepted = false;

    // Retry of the ordered calls (Ready, labels, Allocate) after a failure.
    int64_t next_try_ms = 0;
    int retry_ms = kFirstRetryMs;
    bool failure_reported = false;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: lumdra_agones [--sdk-port PORT] [--watchdog SECONDS] [--sdk-wait SECONDS]\n"
            "                     [--no-allocate] [--verbose] [--] [server options]\n"
            "Runs lumdra_server under Agones: Ready, Health, Allocate, labels and Shutdown\n"
            "through the SDK server's REST API on 127.0.0.1 (man lumdra_agones).\n");
}

// lumdra_server beside this program, else whatever PATH finds.
void FindServer(char (&path)[PATH_MAX]) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        char* slash = strrchr(self, '/');
        if (slash != nullptr) {
            *slash = '\0';
            snprintf(path, sizeof path, "%.*s/lumdra_server", PATH_MAX - 16, self);
            if (access(path, X_OK) == 0) return;
        }
    }
    snprintf(path, sizeof path, "lumdra_server");
}

// Forks the server with the notify socket and watchdog in its environment
// and the signals the adapter blocked open again.
pid_t StartServer(const char* path, char* const* server_args, int server_argc,
                  const NotifySocket& notify, int watchdog_seconds, const sigset_t& original_mask) {
    // argv for the child: the server's path, its options, a terminator.
    std::vector<char*> argv(static_cast<size_t>(server_argc) + 2, nullptr);
    argv[0] = const_cast<char*>(path);
    for (int i = 0; i < server_argc; ++i) argv[static_cast<size_t>(i) + 1] = server_args[i];
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: end with the adapter, whatever ends it. A server that
    // could outlive the adapter, ignore the signals it passes on, or miss
    // the notify socket is not started: the child ends as if the server
    // could not be run, and says why.
    auto give_up = [path](const char* call) {
        Con_Err("lumdra_agones: cannot start %s: %s: %s\n", path, call, strerror(errno));
        _exit(kExitNoServer);
    };
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) give_up("prctl");
    if (getppid() != parent) _exit(kExitNoServer);
    if (sigprocmask(SIG_SETMASK, &original_mask, nullptr) != 0) give_up("sigprocmask");
    char number[32];
    if (setenv("NOTIFY_SOCKET", notify.address, 1) != 0) give_up("setenv");
    snprintf(number, sizeof number, "%lld", static_cast<long long>(watchdog_seconds) * 1000000);
    if (setenv("WATCHDOG_USEC", number, 1) != 0) give_up("setenv");
    snprintf(number, sizeof number, "%ld", static_cast<long>(getpid()));
    if (setenv("WATCHDOG_PID", number, 1) != 0) give_up("setenv");
    if (strchr(path, '/') != nullptr) {
        execv(path, argv.data());
    } else {
        execvp(path, argv.data());
    }
    Con_Err("lumdra_agones: cannot start %s: %s\n", path, strerror(errno));
    _exit(kExitNoServer);
}

void ScheduleRetry(AdapterState& state, const SdkClient& sdk, const char* call) {
    int64_t now = NowMs();
    state.next_try_ms = now + state.retry_ms;
    state.retry_ms = state.retry_ms * 2 > kLongestRetryMs ? kLongestRetryMs : state.retry_ms * 2;
    if (!state.failure_reported) {
        Con_Err("lumdra_agones: %s: no answer from the Agones SDK server at 127.0.0.1:%d (%s); "
                "retrying\n",
                call, sdk.port, sdk.error);
        state.failure_reported = true;
    } else {
        Con_Out(1, "lumdra_agones: %s failed again (%s)\n", call, sdk.error);
    }
}

// Ready, then the labels, then Allocate, each only once the one before it
// was accepted; a failure waits for the next try.
void SendPending(AdapterState& state, SdkClient& sdk, const AdapterOptions& options) {
    if (!state.server_ready || state.gave_up || NowMs() < state.next_try_ms) return;
    if (!state.ready_accepted) {
        if (!SdkPost(sdk, "/ready")) return ScheduleRetry(state, sdk, "Ready");
        state.ready_accepted = true;
        Con_Out(0, "lumdra_agones: Ready: the GameServer takes players\n");
    }
    if (state.state[0] != '\0' && strcmp(state.state, state.state_sent) != 0) {
        if (!SdkSetLabel(sdk, "state", state.state))
            return ScheduleRetry(state, sdk, "SetLabel state");
        memcpy(state.state_sent, state.state, sizeof state.state_sent);
        Con_Out(1, "lumdra_agones: label state=%s\n", state.state);
    }
    if (state.players >= 0 && state.players != state.players_sent) {
        char value[16];
        snprintf(value, sizeof value, "%d", state.players);
        if (!SdkSetLabel(sdk, "players", value))
            return ScheduleRetry(state, sdk, "SetLabel players");
        state.players_sent = state.players;
        Con_Out(1, "lumdra_agones: label players=%d\n", state.players);
    }
    if (options.allocate && state.allocate_wanted && !state.allocate_accepted) {
        if (!SdkPost(sdk, "/allocate")) return ScheduleRetry(state, sdk, "Allocate");
        state.allocate_accepted = true;
        Con_Out(0, "lumdra_agones: Allocated: the first player joined\n");
    }
    if (state.failure_reported) Con_Out(0, "lumdra_agones: the Agones SDK server answers again\n");
    state.failure_reported = false;
    state.retry_ms = kFirstRetryMs;
    state.next_try_ms = 0;
}

bool HasPending(const AdapterState& state, const AdapterOptions& options) {
    if (!state.server_ready || state.gave_up) return false;
    return !state.ready_accepted ||
           (state.state[0] != '\0' && strcmp(state.state, state.state_sent) != 0) ||
           (state.players >= 0 && state.players != state.players_sent) ||
           (options.allocate && state.allocate_wanted && !state.allocate_accepted);
}

void TakeMessage(AdapterState& state, SdkClient& sdk, const NotifyMessage& message) {
    if (message.ready && !state.server_ready) {
        state.server_ready = true;
        state.ready_seen_ms = NowMs();
    }
    if (message.state[0] != '\0') memcpy(state.state, message.state, sizeof state.state);
    if (message.players >= 0) {
        state.players = message.players;
        if (message.players > 0) state.allocate_wanted = true;
    }
    if (message.status[0] != '\0') Con_Out(2, "lumdra_agones: server status: %s\n", message.status);
    if (message.stopping) Con_Out(1, "lumdra_agones: the server is stopping\n");
    // Each of the server's watchdog pings is one Health call, so pings stop
    // when its loop stops. A missed one is not retried: the next ping is the
    // retry.
    if (message.watchdog) {
        if (SdkPost(sdk, "/health")) {
            Con_Out(2, "lumdra_agones: health\n");
        } else {
            Con_Out(1, "lumdra_agones: Health failed (%s)\n", sdk.error);
        }
    }
}

// Reads every datagram waiting on the notify socket; only the server's own
// count.
void DrainNotify(AdapterState& state, SdkClient& sdk, const NotifySocket& notify) {
    char buffer[4096];
    for (int i = 0; i < 256; ++i) {
        pid_t sender = 0;
        ssize_t length = ReceiveNotify(notify, buffer, sender);
        if (length < 0) return;
        if (sender != state.server) {
            Con_Out(1, "lumdra_agones: notify datagram from pid %ld dropped: not the server's\n",
                    static_cast<long>(sender));
            continue;
        }
        TakeMessage(state, sdk,
                    ParseNotifyMessage(std::span<const char>(buffer, static_cast<size_t>(length))));
    }
}

void TakeSignals(AdapterState& state, int signal_fd) {
    signalfd_siginfo info{};
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int signo = static_cast<int>(info.ssi_signo);
        if (signo == SIGCHLD) {
            int status = 0;
            if (waitpid(state.server, &status, WNOHANG) == state.server) {
                state.server_ended = true;
                state.wait_status = status;
            }
        } else if (!state.server_ended) {
            Con_Out(0, "lumdra_agones: SIG%s received; passed on to the server\n",
                    sigabbrev_np(signo));
            state.forwarded_signal = signo;
            // Fails only when the server is already gone; its SIGCHLD follows.
            (void)kill(state.server, signo);
        }
    }
}

// Shutdown, retried within the wait; true once accepted.
bool SendShutdown(SdkClient& sdk, const AdapterOptions& options) {
    int64_t deadline = NowMs() + static_cast<int64_t>(options.sdk_wait_seconds) * 1000;
    int retry_ms = kFirstRetryMs;
    bool reported = false;
    while (!SdkPost(sdk, "/shutdown")) {
        if (!reported) {
            Con_Err("lumdra_agones: Shutdown: no answer from the Agones SDK server at 127.0.0.1:%d "
                    "(%s); retrying\n",
                    sdk.port, sdk.error);
            reported = true;
        }
        if (NowMs() + retry_ms > deadline) return false;
        timespec pause{retry_ms / 1000, static_cast<long>(retry_ms % 1000) * 1000000};
        (void)nanosleep(&pause, nullptr);  // cut short, the next try only comes sooner
        retry_ms = retry_ms * 2 > kLongestRetryMs ? kLongestRetryMs : retry_ms * 2;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Con_Init();
    AdapterOptions options =
        ParseAdapterOptions(std::span<char* const>(argv, static_cast<size_t>(argc)),
                            getenv("AGONES_SDK_HTTP_PORT"));
    if (options.error[0] != '\0') {
        Con_Err("lumdra_agones: %s\n", options.error);
        Usage(stderr);
        return kExitUsage;
    }
    if (options.help) {
        Usage(stdout);
        return 0;
    }
    if (options.version) {
        Con_Out(0, "lumdra_agones %s\n", LUMDRA_VERSION);
        return 0;
    }
    Con_SetVerbosity(options.verbosity);

    NotifySocket notify;
    if (!OpenNotifySocket(notify)) {
        Con_Err("lumdra_agones: cannot open the notify socket: %s\n", strerror(errno));
        return kExitNoServer;
    }
    SdkClient sdk;
    if (!SdkOpen(sdk, options.sdk_port)) {
        Con_Err("lumdra_agones: cannot set up the HTTP client\n");
        return kExitNoServer;
    }

    // The signals arrive through a descriptor, so the loop handles them in
    // turn; the child gets the original mask back before it starts.
    sigset_t handled;
    sigset_t original_mask;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &handled, &original_mask) != 0) {
        Con_Err("lumdra_agones: sigprocmask: %s\n", strerror(errno));
        return kExitNoServer;
    }
    int signal_fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        Con_Err("lumdra_agones: signalfd: %s\n", strerror(errno));
        return kExitNoServer;
    }

    char server_path[PATH_MAX];
    FindServer(server_path);
    AdapterState state;
    state.server = StartServer(server_path, argv + options.server_args, argc - options.server_args,
                               notify, options.watchdog_seconds, original_mask);
    if (state.server < 0) {
        Con_Err("lumdra_agones: fork: %s\n", strerror(errno));
        return kExitNoServer;
    }
    Con_Out(0, "lumdra_agones: started %s (pid %ld); Agones SDK at 127.0.0.1:%d, watchdog %d s%s\n",
            server_path, static_cast<long>(state.server), options.sdk_port,
            options.watchdog_seconds, options.allocate ? "" : ", no self-allocation");

    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {notify.fd, POLLIN, 0}};
    while (!state.server_ended) {
        int timeout = -1;
        if (HasPending(state, options)) {
            int64_t wait = state.next_try_ms - NowMs();
            timeout = wait < 0 ? 0 : static_cast<int>(wait);
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            Con_Err("lumdra_agones: poll: %s\n", strerror(errno));
            // SIGKILL cannot be refused, so the wait returns; should either
            // fail, the server is already gone.
            (void)kill(state.server, SIGKILL);
            (void)waitpid(state.server, &state.wait_status, 0);
            state.server_ended = true;
            break;
        }
        TakeSignals(state, signal_fd);
        DrainNotify(state, sdk, notify);
        SendPending(state, sdk, options);
        if (state.server_ready && !state.ready_accepted && !state.gave_up &&
            NowMs() - state.ready_seen_ms > static_cast<int64_t>(options.sdk_wait_seconds) * 1000) {
            Con_Err("lumdra_agones: the Agones SDK server at 127.0.0.1:%d never took Ready in %d s "
                    "(%s); "
                    "stopping the server\n",
                    sdk.port, options.sdk_wait_seconds, sdk.error);
            state.gave_up = true;
            (void)kill(state.server, SIGTERM);  // fails only when it is already gone
        }
    }
    // The server's last messages (the final state, STOPPING=1) were queued
    // before it ended.
    DrainNotify(state, sdk, notify);
    SendPending(state, sdk, options);
    CloseNotifySocket(notify);

    int status = state.wait_status;
    int result = 0;
    if (state.gave_up) {
        result = kExitSdk;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (SendShutdown(sdk, options)) {
            Con_Out(0, "lumdra_agones: Shutdown: the game is over\n");
        } else {
            Con_Err("lumdra_agones: the Agones SDK server never took Shutdown (%s)\n", sdk.error);
            result = kExitSdk;
        }
    } else if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
        Con_Err("lumdra_agones: the server ended with status %d%s; no Shutdown\n", result,
                state.forwarded_signal != 0 ? " after the signal" : "");
    } else if (WIFSIGNALED(status)) {
        result = 128 + WTERMSIG(status);
        Con_Err("lumdra_agones: the server was killed by signal %d (%s); no Shutdown\n",
                WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
        result = kExitNoServer;
    }
    SdkClose(sdk);
    return result;
}
