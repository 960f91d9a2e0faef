// A plain UDP socket for the harness's own ends (a proxy, a stand-in for the
// server, a port held busy), bound to a port the kernel picks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// A close-on-exec UDP socket bound to `address` (host byte order:
// INADDR_LOOPBACK, INADDR_ANY) on a free port, which goes to *port;
// `type_flags` adds to the socket type (SOCK_NONBLOCK), and a nonzero
// `buffer_bytes` sets both buffers that large, room for bursts. -1 when no
// socket could be had.
inline int OpenUdpSocket(uint32_t address, int* port, int type_flags = 0, int buffer_bytes = 0) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | type_flags, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    if (buffer_bytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    *port = ntohs(addr.sin_port);
    return fd;
}
