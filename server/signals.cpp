#include "server/signals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "console/console.h"

namespace {

volatile sig_atomic_t pending_signal = 0;
int wake_socket = -1;
SocketAddress wake_address{};
socklen_t wake_length = 0;

// The wait of the loop retries when interrupted, so a signal alone would not
// end it; a datagram does. Only async-signal-safe calls here.
void OnSignal(int signo) {
    int saved_errno = errno;
    pending_signal = signo;
    if (wake_socket >= 0) {
        const unsigned char wake = 0;  // a 1-byte packet: valid checksum, no type, dropped
        // Should the send fail (the system out of buffers), the loop still
        // sees the signal when its wait next ends, at the latest after
        // its longest wait.
        (void)sendto(wake_socket, &wake, 1, 0, &wake_address.any, wake_length);
    }
    errno = saved_errno;
}

}  // namespace

void InstallSignalHandlers(const PeerAddress& wake) {
    int family = IsIPv4(wake) ? AF_INET : AF_INET6;
    wake_length = ToSocketAddress(wake, family, wake_address);
    wake_socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Without it a signal would end the server only when the wait runs
    // out, minutes later, and a service manager stopping it would give up
    // and kill it, its players never told: better not to start.
    if (wake_socket < 0) {
        int error = errno;
        I_Fatal("InstallSignalHandlers: cannot open a socket to wake the loop: %s\n",
                strerror(error));
    }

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
            int error = errno;
            I_Fatal("InstallSignalHandlers: cannot catch signal %d: %s\n", signo, strerror(error));
        }
    }
}

int PendingSignal() { return pending_signal; }
