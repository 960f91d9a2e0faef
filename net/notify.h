// The service manager's notification socket: newline-separated assignments
// (READY=1, STATUS=..., WATCHDOG=1, STOPPING=1) sent as one datagram each to
// the AF_UNIX socket named in NOTIFY_SOCKET. Written by hand from the
// documented datagram protocol rather than linked from the manager's
// library, so the server needs no library beyond the C and C++ runtimes.
// With NOTIFY_SOCKET unset nothing is opened and nothing is sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// One process's channel to its service manager; owned by the loop.
struct NotifyChannel {
    int fd = -1;                   // -1: no manager is listening
    std::array<char, 108> path{};  // sun_path; a leading 0 byte is abstract
    size_t path_length = 0;        // bytes of path used
    uint64_t watchdog_usec = 0;    // WATCHDOG_USEC when it is meant for us; 0 is off
};

// Reads NOTIFY_SOCKET ("/path" or "@abstract"), WATCHDOG_USEC and
// WATCHDOG_PID from the environment and opens the socket. Leaves the
// channel closed when NOTIFY_SOCKET is unset, empty or not a usable address.
void I_OpenNotify(NotifyChannel& channel);

// Whether a manager is listening.
bool I_NotifyActive(const NotifyChannel& channel);

// Sends `message` as one datagram, without waiting. Failures are ignored: a
// manager that has gone away or reads slowly must not stop the game.
void I_Notify(const NotifyChannel& channel, std::string_view message);
