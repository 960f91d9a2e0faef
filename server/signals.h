// SIGINT, SIGTERM and SIGHUP. The handler only records the signal and wakes the
// loop's wait with a one-byte datagram to the server's own port; the loop
// then prints the message and exits through the normal exit handlers.
#pragma once

#include <cstdint>

void InstallSignalHandlers(uint16_t wake_port);

// The signal number received, or 0.
int PendingSignal();
