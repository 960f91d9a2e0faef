#include "net/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/console.h"

namespace {

// A whole decimal number, or 0 when the text is anything else.
uint64_t ParseUnsigned(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return 0;
    return value;
}

}  // namespace

void I_OpenNotify(NotifyChannel& channel) {
    channel = NotifyChannel{};
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return;
    size_t length = std::strlen(name);
    // An abstract name needs a byte after its '@'; a path must be absolute
    // and leave room in sun_path for its terminating zero.
    if (length < 2 || (name[0] != '/' && name[0] != '@') || length >= channel.path.size()) return;
    std::memcpy(channel.path.data(), name, length);
    if (name[0] == '@') channel.path[0] = '\0';
    channel.path_length = length;

    channel.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (channel.fd < 0) {
        // The server runs on untold; a manager waiting for READY=1 times the
        // start out, and the line says why.
        int error = errno;
        Con_Err("I_OpenNotify: cannot open a socket for NOTIFY_SOCKET: %s\n", std::strerror(error));
        return;
    }

    // The watchdog is ours when no pid is named or the named pid is ours.
    uint64_t usec = ParseUnsigned(std::getenv("WATCHDOG_USEC"));
    const char* pid_text = std::getenv("WATCHDOG_PID");
    if (pid_text != nullptr && ParseUnsigned(pid_text) != static_cast<uint64_t>(getpid())) usec = 0;
    channel.watchdog_usec = usec;
}

bool I_NotifyActive(const NotifyChannel& channel) { return channel.fd >= 0; }

void I_Notify(const NotifyChannel& channel, std::string_view message) {
    if (channel.fd < 0 || message.empty()) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, channel.path.data(), channel.path_length);
    // An abstract address is exactly as long as its name; a path carries
    // its terminating zero.
    size_t used = channel.path_length + (channel.path[0] == '\0' ? 0 : 1);
    auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
    // Never blocks: a manager that reads slowly loses a message rather than
    // stalling the game. Any other failure (the manager gone) loses it too;
    // the next status or ping is tried afresh.
    for (int tries = 0; tries < 3; ++tries) {
        ssize_t sent = sendto(channel.fd, message.data(), message.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), address_length);
        if (sent >= 0 || errno != EINTR) return;
    }
}
