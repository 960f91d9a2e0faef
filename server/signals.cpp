#include "server/signals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// What the handler reaches, file-scope because a handler has no argument to
// carry it: written before the handlers go in, only read by them after.
struct SignalWake {
    volatile sig_atomic_t pending = 0;  // the signal received, or 0
    int socket = -1;                    // sends the wake-up datagram
    SocketAddress address{};            // the server's socket, from this host
    socklen_t length = 0;
};
SignalWake wake_state;

// The wait of the loop retries when interrupted, so a signal alone would not
// end it; a datagram does. Only async-signal-safe calls here.
void OnSignal(int signo) {
    int saved_errno = errno;
    wake_state.pending = signo;
    if (wake_state.socket >= 0) {
        const unsigned char wake = 0;  // a 1-byte packet: valid checksum, no type, dropped
        // Should the send fail (the system out of buffers), the loop still
        // sees the signal when its wait next ends: at the next datagram, or
        // at the wait's deadline when it has one.
        (void)sendto(wake_state.socket, &wake, 1, 0, &wake_state.address.any, wake_state.length);
    }
    errno = saved_errno;
}

}  // namespace

bool InstallSignalHandlers(const PeerAddress& wake, int& failed_signal) {
    failed_signal = 0;
    int family = IsIPv4(wake) ? AF_INET : AF_INET6;
    wake_state.length = ToSocketAddress(wake, family, wake_state.address);
    wake_state.socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Without it a signal would end the server only when the wait runs
    // out, minutes later, and a service manager stopping it would give up
    // and kill it, its players never told: better not to start.
    if (wake_state.socket < 0) return false;

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);  // cannot fail on a set of our own
    action.sa_flags = SA_RESTART;
    // A closed terminal or `kill -HUP` ends the game the same way, so its
    // players hear PKT_SHUTDOWN instead of waiting on a server that is gone.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        // Fails only for a signal that cannot be caught, which these can;
        // a server that a signal would kill outright is not started.
        if (sigaction(signo, &action, nullptr) != 0) {
            failed_signal = signo;
            return false;
        }
    }
    return true;
}

int PendingSignal() { return wake_state.pending; }
