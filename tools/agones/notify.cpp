#include "tools/agones/notify.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "net/protocol.h"

namespace {

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Copies value into field when it fits with its terminator.
void CopyField(std::span<const char> value, std::span<char> field) {
    if (value.size() >= field.size()) return;
    memcpy(field.data(), value.data(), value.size());
    field[value.size()] = '\0';
}

int ParsePlayers(std::span<const char> value) {
    if (value.size() != 1 || value[0] < '0' || value[0] > '0' + kMaxSlots) return -1;
    return value[0] - '0';
}

// N of the first "J of N" in a status text, 1 to kMaxSlots; -1 when none.
int ExpectedOf(const char* status) {
    for (const char* at = strstr(status, " of "); at != nullptr; at = strstr(at + 1, " of ")) {
        char n = at[4];
        char after = at[5];
        bool digit_before = at > status && at[-1] >= '0' && at[-1] <= '9';
        if (digit_before && n >= '1' && n <= '0' + kMaxSlots && (after == ' ' || after == ','))
            return n - '0';
    }
    return -1;
}

bool Equals(std::span<const char> text, const char* literal) {
    size_t n = strlen(literal);
    return text.size() == n && memcmp(text.data(), literal, n) == 0;
}

}  // namespace

bool IsLabelValue(const char* text) {
    size_t n = strlen(text);
    if (n == 0 || n > 63) return false;
    if (!IsAlnum(text[0]) || !IsAlnum(text[n - 1])) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

NotifyMessage ParseNotifyMessage(std::span<const char> datagram) {
    NotifyMessage message;
    size_t start = 0;
    while (start < datagram.size()) {
        size_t end = start;
        while (end < datagram.size() && datagram[end] != '\n') ++end;
        std::span<const char> line = datagram.subspan(start, end - start);
        start = end + 1;
        size_t eq = 0;
        while (eq < line.size() && line[eq] != '=') ++eq;
        if (eq == line.size()) continue;
        std::span<const char> key = line.first(eq);
        std::span<const char> value = line.subspan(eq + 1);
        if (Equals(key, "READY")) {
            message.ready = Equals(value, "1");
        } else if (Equals(key, "STOPPING")) {
            message.stopping = Equals(value, "1");
        } else if (Equals(key, "WATCHDOG")) {
            message.watchdog = Equals(value, "1");
        } else if (Equals(key, "STATUS")) {
            CopyField(value, message.status);
            message.expected = ExpectedOf(message.status);
        } else if (Equals(key, "X_LUMDRA_STATE")) {
            CopyField(value, message.state);
            if (!IsLabelValue(message.state)) message.state[0] = '\0';
        } else if (Equals(key, "X_LUMDRA_PLAYERS")) {
            message.players = ParsePlayers(value);
        }
    }
    return message;
}

bool OpenNotifySocket(NotifySocket& notify) {
    uint32_t random_part = 0;
    if (getrandom(&random_part, sizeof random_part, 0) != sizeof random_part) return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    char name[64];
    int name_length = snprintf(name, sizeof name, "lumdra_agones/%ld/%08x",
                               static_cast<long>(getpid()), random_part);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, then the name (not NUL-terminated).
    memcpy(address.sun_path + 1, name, static_cast<size_t>(name_length));
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                         static_cast<size_t>(name_length));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    notify.fd = fd;
    snprintf(notify.address, sizeof notify.address, "@%s", name);
    return true;
}

ssize_t ReceiveNotify(const NotifySocket& notify, std::span<char> buffer, pid_t& sender) {
    sender = 0;
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received = recvmsg(notify.fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) return -1;
    // A datagram longer than the buffer is cut; the protocol's are short, so
    // a cut one is nobody's and is dropped.
    if ((header.msg_flags & MSG_TRUNC) != 0) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            sender = credentials.pid;
        }
    }
    return received;
}

void CloseNotifySocket(NotifySocket& notify) {
    if (notify.fd >= 0) (void)close(notify.fd);  // only read from: nothing to lose
    notify.fd = -1;
}
