#include "server/signals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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
        sendto(wake_socket, &wake, 1, 0, &wake_address.any, wake_length);
    }
    errno = saved_errno;
}

}  // namespace

void InstallSignalHandlers(const PeerAddress& wake) {
    int family = IsIPv4(wake) ? AF_INET : AF_INET6;
    wake_length = ToSocketAddress(wake, family, wake_address);
    wake_socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or `kill -HUP` ends the game the same way, so its
    // players hear PKT_SHUTDOWN instead of waiting on a server that is gone.
    sigaction(SIGHUP, &action, nullptr);
}

int PendingSignal() { return pending_signal; }
