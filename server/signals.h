// SIGINT, SIGTERM and SIGHUP. The handler only records the signal and wakes
// the loop's wait with a one-byte datagram to the server's own socket; the loop
// then prints the message and ends the way every other end does.
#pragma once

#include "net/address.h"

// `wake` is where a datagram from this host reaches the server's socket.
// Fatal when the socket that wakes the loop cannot be opened or a handler
// cannot be installed: start-up ends there.
void InstallSignalHandlers(const PeerAddress& wake);

// The signal number received, or 0.
int PendingSignal();
