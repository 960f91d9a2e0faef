// SIGINT, SIGTERM and SIGHUP. The handler only records the signal and wakes
// the loop's wait with a one-byte datagram to the server's own socket; the loop
// then prints the message and ends the way every other end does.
#pragma once

#include "net/address.h"

// `wake` is where a datagram from this host reaches the server's socket.
// Returns false, with errno telling why, when the socket that wakes the loop
// cannot be opened (`failed_signal` 0) or the handler for `failed_signal`
// cannot be installed: start-up ends there.
[[nodiscard]] bool InstallSignalHandlers(const PeerAddress& wake, int& failed_signal);

// The signal number received, or 0.
int PendingSignal();
