// lumdra_agones: runs lumdra_server as its child under Agones. The server's
// notify messages become SDK calls: READY=1 -> Ready, each WATCHDOG=1 ->
// Health, the first player -> Allocate, X_LUMDRA_STATE and X_LUMDRA_PLAYERS
// -> labels and the player Counter, a clean exit -> Shutdown. It watches
// the GameServer, so an allocation by a matchmaker starts the same limits
// as its own: no GameServer stays Allocated without a game. One thread; the
// only waits are curl's (the watch, the signals and the notify socket
// together) and the SDK calls, each bounded.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "tools/agones/lifecycle.h"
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
    int expected = -1;  // the players the game waits for, from its status
    bool allocate_wanted = false;
    bool allocate_accepted = false;

    // The limits' facts; when one runs out (or a drain reaches its end) the
    // adapter stops the server itself, and Shutdown follows whatever its
    // status.
    Lifecycle life;
    const char* ending = nullptr;  // why the adapter ended the game; null: it did not

    // A SIGTERM held while the game plays on (--drain).
    bool holding = false;
    int64_t drain_until_ms = 0;

    // The player Counter: which API has it, what it last read, how many
    // joined players it reflects, and since when it holds places nobody took.
    CounterApi counter_api = CounterApi::kNone;
    bool counter_probed = false;
    long long count_seen = 0;
    int counted_players = 0;
    bool counter_full = false;  // set to its capacity once the game started
    int64_t reserved_since_ms = -1;

    // The watch, restarted after it ends; a fresh GET /gameserver after
    // each (re)start covers what it may have missed.
    int64_t watch_retry_ms = 0;
    int watch_backoff_ms = 1000;
    bool sync_wanted = true;

    // Retry of the ordered calls (Ready, labels, Allocate) after a failure.
    int64_t next_try_ms = 0;
    int retry_ms = kFirstRetryMs;
    bool failure_reported = false;
};

bool GameRunning(const AdapterState& state) {
    return strcmp(state.state, "in-game") == 0 || strcmp(state.state, "confirming") == 0;
}

bool GameStarted(const char* server_state) {
    return strcmp(server_state, "in-game") == 0 || strcmp(server_state, "over") == 0;
}

// Ends the game on the adapter's own decision: the server is told SIGTERM
// (its players get PKT_SHUTDOWN) and Shutdown follows its end.
void EndGame(AdapterState& state, const char* why) {
    if (state.ending != nullptr || state.server_ended) return;
    state.ending = why;
    Con_Out(0, "lumdra_agones: %s; stopping the server, then Shutdown\n", why);
    (void)kill(state.server, SIGTERM);  // fails only when it is already gone
}

void Usage(FILE* out) {
    fprintf(out,
            "usage: lumdra_agones [--sdk-port PORT] [--health SECONDS] [--sdk-wait SECONDS]\n"
            "                     [--no-show SECONDS] [--lobby SECONDS] [--drain SECONDS]\n"
            "                     [--counter NAME | --no-counter] [--no-allocate] [--verbose]\n"
            "                     [--] [server options]\n"
            "Runs lumdra_server under Agones: Ready, Health, Allocate, labels, the player\n"
            "Counter and Shutdown through the SDK server's REST API on 127.0.0.1\n"
            "(man lumdra_agones).\n");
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
                  const NotifySocket& notify, int health_ms, const sigset_t& original_mask) {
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
    // The server pings every quarter of its watchdog: once per Health call.
    snprintf(number, sizeof number, "%lld", static_cast<long long>(health_ms) * 4000);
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

// One Counter update; the answer's count is kept. A transfer failure is
// retried like the other calls; a refusal is reported and the step dropped.
bool CounterCall(AdapterState& state, SdkClient& sdk, const AdapterOptions& options,
                 const char* field, long long value, bool& refused) {
    refused = false;
    if (SdkUpdateCounter(sdk, state.counter_api, options.counter, field, value, state.count_seen)) {
        Con_Out(1, "lumdra_agones: counter %s %s %lld (count %lld)\n", options.counter, field,
                value, state.count_seen);
        return true;
    }
    refused = sdk.status != 0;
    if (refused)
        Con_Out(0, "lumdra_agones: counter %s: %s %lld refused (%s)\n", options.counter, field,
                value, sdk.error);
    return false;
}

// The Counter's capacity set to the game's players, which also finds the API
// that has it: beta, else alpha, else none (labels only).
bool ProbeCounter(AdapterState& state, SdkClient& sdk, const AdapterOptions& options) {
    const CounterApi apis[] = {CounterApi::kBeta, CounterApi::kAlpha};
    for (CounterApi api : apis) {
        state.counter_api = api;
        bool refused = false;
        if (CounterCall(state, sdk, options, "capacity", state.expected, refused)) {
            state.counter_probed = true;
            Con_Out(0, "lumdra_agones: Counter %s (%s): capacity %d\n", options.counter,
                    api == CounterApi::kBeta ? "v1beta1" : "v1alpha1", state.expected);
            return true;
        }
        if (!refused) return false;
    }
    state.counter_api = CounterApi::kNone;
    state.counter_probed = true;
    Con_Out(0, "lumdra_agones: no Counter %s on this GameServer (%s); labels only\n",
            options.counter, sdk.error);
    return true;
}

// The Counter follows the joined players (places reserved by allocations
// taken first), holds its capacity once the game started, and gives back
// reserved places nobody took within the no-show limit.
bool SendCounter(AdapterState& state, SdkClient& sdk, const AdapterOptions& options) {
    if (options.counter[0] == '\0' || state.expected < 1) return true;
    if (!state.counter_probed && !ProbeCounter(state, sdk, options)) return false;
    if (state.counter_api == CounterApi::kNone) return true;
    bool refused = false;
    if (GameStarted(state.state)) {
        if (state.counter_full) return true;
        if (!CounterCall(state, sdk, options, "count", state.expected, refused) && !refused)
            return false;
        state.counter_full = true;
        return true;
    }
    int players = state.players < 0 ? 0 : state.players;
    if (players != state.counted_players) {
        long long step = CounterStep(state.counted_players, players, state.count_seen);
        bool done = true;
        if (step != 0 && state.counter_api == CounterApi::kBeta) {
            done = CounterCall(state, sdk, options, "countDiff", step, refused);
        } else if (step != 0) {
            long long count = state.count_seen + step < 0 ? 0 : state.count_seen + step;
            done = CounterCall(state, sdk, options, "count", count, refused);
        }
        // A refused step (the count out of range) sets the count outright.
        if (!done && !refused) return false;
        if (!done && !CounterCall(state, sdk, options, "count", players, refused) && !refused)
            return false;
        state.counted_players = players;
    }
    int64_t now = NowMs();
    if (state.count_seen > players && state.reserved_since_ms < 0) state.reserved_since_ms = now;
    if (state.count_seen <= players) state.reserved_since_ms = -1;
    if (state.reserved_since_ms >= 0 && options.no_show_seconds > 0 &&
        now - state.reserved_since_ms >= static_cast<int64_t>(options.no_show_seconds) * 1000) {
        Con_Out(0, "lumdra_agones: %lld reserved place(s) not taken within %d s; released\n",
                state.count_seen - players, options.no_show_seconds);
        if (!CounterCall(state, sdk, options, "count", players, refused) && !refused) return false;
        state.reserved_since_ms = -1;
        if (refused) state.count_seen = players;
    }
    return true;
}

bool CounterPending(const AdapterState& state, const AdapterOptions& options) {
    if (options.counter[0] == '\0' || state.expected < 1) return false;
    if (!state.counter_probed) return true;
    if (state.counter_api == CounterApi::kNone) return false;
    if (GameStarted(state.state)) return !state.counter_full;
    return (state.players < 0 ? 0 : state.players) != state.counted_players;
}

// Ready, then the labels, then Allocate, then the Counter, each only once
// the one before it was accepted; a failure waits for the next try.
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
    if (options.allocate && state.allocate_wanted && !state.allocate_accepted &&
        !state.life.allocated) {
        if (!SdkPost(sdk, "/allocate")) return ScheduleRetry(state, sdk, "Allocate");
        state.allocate_accepted = true;
        NoteAllocated(state.life, NowMs());
        Con_Out(0, "lumdra_agones: Allocated: the first player joined\n");
    }
    if (!SendCounter(state, sdk, options)) return ScheduleRetry(state, sdk, "UpdateCounter");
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
           (options.allocate && state.allocate_wanted && !state.allocate_accepted &&
            !state.life.allocated) ||
           CounterPending(state, options);
}

// What the GameServer says (on the watch or read once): an allocation by
// anyone starts the limits, and the Counter's count is kept.
void TakeGameServer(AdapterState& state, const GameServerView& view) {
    if (strcmp(view.state, "Allocated") == 0 && !state.life.allocated) {
        NoteAllocated(state.life, NowMs());
        Con_Out(0, "lumdra_agones: Allocated (seen on the GameServer)\n");
    }
    if (view.count >= 0) state.count_seen = view.count;
}

void TakeMessage(AdapterState& state, SdkClient& sdk, const NotifyMessage& message) {
    if (message.ready && !state.server_ready) {
        state.server_ready = true;
        state.ready_seen_ms = NowMs();
    }
    if (message.expected > 0) state.expected = message.expected;
    if (message.state[0] != '\0') memcpy(state.state, message.state, sizeof state.state);
    if (message.players >= 0) {
        state.players = message.players;
        if (message.players > 0) state.allocate_wanted = true;
    }
    if (message.players >= 0 || message.state[0] != '\0')
        NotePlayers(state.life, state.players < 0 ? 0 : state.players, GameStarted(state.state),
                    NowMs());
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

void PassOn(AdapterState& state, int signo) {
    state.forwarded_signal = signo;
    // Fails only when the server is already gone; its SIGCHLD follows.
    (void)kill(state.server, signo);
}

// SIGTERM with --drain and a game running is held until the game ends or
// the drain runs out; a second one, or any other signal, goes on at once.
void TakeSignals(AdapterState& state, int signal_fd, const AdapterOptions& options) {
    signalfd_siginfo info{};
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int signo = static_cast<int>(info.ssi_signo);
        if (signo == SIGCHLD) {
            int status = 0;
            if (waitpid(state.server, &status, WNOHANG) == state.server) {
                state.server_ended = true;
                state.wait_status = status;
            }
        } else if (state.server_ended) {
            continue;
        } else if (signo == SIGTERM && options.drain_seconds > 0 && !state.holding &&
                   GameRunning(state) && state.ending == nullptr) {
            state.holding = true;
            state.drain_until_ms = NowMs() + static_cast<int64_t>(options.drain_seconds) * 1000;
            Con_Out(0, "lumdra_agones: SIGTERM received; the game plays on for up to %d s\n",
                    options.drain_seconds);
        } else {
            Con_Out(0, "lumdra_agones: SIG%s received; passed on to the server\n",
                    sigabbrev_np(signo));
            state.holding = false;
            PassOn(state, signo);
        }
    }
}

// A held SIGTERM goes on once the game is no longer running (it fell back to
// waiting for players) or the drain ran out; the latter ends in Shutdown.
void CheckDrain(AdapterState& state) {
    if (!state.holding || state.server_ended) return;
    if (NowMs() >= state.drain_until_ms) {
        state.holding = false;
        Con_Out(0, "lumdra_agones: the drain ran out; SIGTERM passed on to the server\n");
        state.ending = "the drain ran out";
        PassOn(state, SIGTERM);
    } else if (!GameRunning(state) && strcmp(state.state, "over") != 0) {
        state.holding = false;
        Con_Out(0, "lumdra_agones: no game any more; SIGTERM passed on to the server\n");
        PassOn(state, SIGTERM);
    }
}

void CheckLimits(AdapterState& state, const AdapterOptions& options) {
    if (state.ending != nullptr) return;
    switch (ExpiredLimit(state.life, options.no_show_seconds, options.lobby_seconds, NowMs())) {
        case Limit::kNone: return;
        case Limit::kNoShow:
            Con_Out(0, "lumdra_agones: Allocated without a player for %d s\n",
                    options.no_show_seconds);
            return EndGame(state, "no player (--no-show)");
        case Limit::kLobby:
            Con_Out(0, "lumdra_agones: the game did not start within %d s\n",
                    options.lobby_seconds);
            return EndGame(state, "no game (--lobby)");
    }
}

// How long the wait may last: until a retry, a limit, the drain's end or
// the watch's restart, whichever comes first; -1 for none.
int WaitMs(const AdapterState& state, const AdapterOptions& options, bool watch_running) {
    int64_t due = -1;
    auto consider = [&due](int64_t at) {
        if (at >= 0 && (due < 0 || at < due)) due = at;
    };
    if (HasPending(state, options)) consider(state.next_try_ms);
    if (state.ending == nullptr)
        consider(NextLimitMs(state.life, options.no_show_seconds, options.lobby_seconds));
    if (state.holding) consider(state.drain_until_ms);
    // The release is an SDK call: after a failure, no sooner than its retry.
    if (state.reserved_since_ms >= 0 && options.no_show_seconds > 0)
        consider(
            std::max(state.reserved_since_ms + static_cast<int64_t>(options.no_show_seconds) * 1000,
                     state.next_try_ms));
    if (!watch_running) consider(state.watch_retry_ms);
    if (due < 0) return 60000;  // curl's wait takes no "forever"; the loop just goes round
    int64_t wait = due - NowMs();
    return wait < 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000));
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

    SdkWatch watch;
    if (!SdkWatchOpen(watch, options.sdk_port, options.counter)) {
        Con_Err("lumdra_agones: cannot set up the HTTP client\n");
        return kExitNoServer;
    }

    char server_path[PATH_MAX];
    FindServer(server_path);
    AdapterState state;
    state.server = StartServer(server_path, argv + options.server_args, argc - options.server_args,
                               notify, options.health_ms, original_mask);
    if (state.server < 0) {
        Con_Err("lumdra_agones: fork: %s\n", strerror(errno));
        return kExitNoServer;
    }
    Con_Out(
        0,
        "lumdra_agones: started %s (pid %ld); Agones SDK at 127.0.0.1:%d, health every %d.%03d s"
        "%s\n",
        server_path, static_cast<long>(state.server), options.sdk_port, options.health_ms / 1000,
        options.health_ms % 1000, options.allocate ? "" : ", no self-allocation");
    Con_Out(1, "lumdra_agones: limits: no-show %d s, lobby %d s, drain %d s\n",
            options.no_show_seconds, options.lobby_seconds, options.drain_seconds);

    curl_waitfd fds[2] = {{signal_fd, CURL_WAIT_POLLIN, 0}, {notify.fd, CURL_WAIT_POLLIN, 0}};
    while (!state.server_ended) {
        if (!watch.running && NowMs() >= state.watch_retry_ms) {
            if (SdkWatchStart(watch)) {
                state.sync_wanted = true;
            } else {
                state.watch_retry_ms = NowMs() + state.watch_backoff_ms;
            }
        }
        if (!SdkWait(watch, fds, 2, WaitMs(state, options, watch.running))) {
            Con_Err("lumdra_agones: the wait failed\n");
            // SIGKILL cannot be refused, so the wait returns; should either
            // fail, the server is already gone.
            (void)kill(state.server, SIGKILL);
            (void)waitpid(state.server, &state.wait_status, 0);
            state.server_ended = true;
            break;
        }
        if (SdkWatchEnded(watch)) {
            // Refused while the sidecar starts, or cut: again a little later.
            state.watch_retry_ms = NowMs() + state.watch_backoff_ms;
            state.watch_backoff_ms = std::min(state.watch_backoff_ms * 2, 8000);
            Con_Out(2, "lumdra_agones: the GameServer watch ended; again in %d ms\n",
                    state.watch_backoff_ms);
        }
        if (watch.fresh) {
            watch.fresh = false;
            state.watch_backoff_ms = 1000;
            TakeGameServer(state, watch.seen);
        }
        TakeSignals(state, signal_fd, options);
        DrainNotify(state, sdk, notify);
        if (state.sync_wanted && state.ready_accepted) {
            GameServerView view;
            if (SdkGetGameServer(sdk, options.counter, view)) {
                state.sync_wanted = false;
                TakeGameServer(state, view);
            }
        }
        SendPending(state, sdk, options);
        CheckDrain(state);
        CheckLimits(state, options);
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
    SdkWatchClose(watch);
    // The server's last messages (the final state, STOPPING=1) were queued
    // before it ended.
    DrainNotify(state, sdk, notify);
    SendPending(state, sdk, options);
    CloseNotifySocket(notify);

    int status = state.wait_status;
    int result = 0;
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (state.gave_up) {
        result = kExitSdk;
    } else if (clean || state.ending != nullptr) {
        if (SendShutdown(sdk, options)) {
            Con_Out(0, "lumdra_agones: Shutdown: %s\n",
                    state.ending != nullptr ? state.ending : "the game is over");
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
    Con_Out(1, "lumdra_agones: %ld SDK calls, %ld of them Health; %ld GameServer updates watched\n",
            sdk.calls, sdk.health_calls, watch.updates);
    SdkClose(sdk);
    return result;
}
