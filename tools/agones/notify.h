// The receiving end of the service-manager notify protocol: one AF_UNIX
// datagram socket that lumdra_server writes its READY=1, STATUS=,
// WATCHDOG=1 and STOPPING=1 messages to, and the parser for them.
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

// One datagram's assignments. A field the datagram did not carry keeps its
// "absent" value (false, empty, -1).
struct NotifyMessage {
    bool ready = false;
    bool stopping = false;
    bool watchdog = false;
    // X_LUMDRA_STATE: "waiting", "confirming", "in-game" or "over". Any other
    // text that is a valid label value is kept as it is.
    char state[64] = {};
    // X_LUMDRA_PLAYERS, 0 to 4; -1 when absent or not a number in range.
    int players = -1;
    // STATUS=, the operator's text, cut to fit.
    char status[160] = {};
    // The players the game waits for, from a status that says "J of N"
    // ("Waiting for players: 0 of 2 joined"); -1 when it does not.
    int expected = -1;
};

// Parses newline-separated KEY=VALUE assignments. Unknown keys and lines
// without '=' are ignored; a value that does not fit its field leaves the
// field absent.
NotifyMessage ParseNotifyMessage(std::span<const char> datagram);

// A label value Agones accepts: 1 to 63 of [A-Za-z0-9._-], beginning and
// ending with a letter or digit.
bool IsLabelValue(const char* text);

// The socket's address in the form NOTIFY_SOCKET takes: '@' for the
// abstract namespace, then the name.
constexpr size_t kNotifyAddressLength = 108;
struct NotifySocket {
    int fd = -1;
    char address[kNotifyAddressLength] = {};
};

// Opens a socket in the abstract namespace, named after this process and a
// random part, close-on-exec and non-blocking, which records each sender's
// credentials. Returns false (with errno set) when it cannot.
bool OpenNotifySocket(NotifySocket& socket);

// Receives one waiting datagram into buffer. Returns its length, or -1 when
// nothing is waiting; sender is the pid the kernel vouches for (0 when it
// gave none).
ssize_t ReceiveNotify(const NotifySocket& socket, std::span<char> buffer, pid_t& sender);

void CloseNotifySocket(NotifySocket& socket);
