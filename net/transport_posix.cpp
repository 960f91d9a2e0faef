// The UDP endpoint on one POSIX datagram socket. The checksum and the
// batched reads live here, next to the system calls; the peer table is the
// shared channel table of net/channels.h.
//
// The wait reads what has arrived in one call (recvmmsg) and the drain hands
// it out a datagram at a time, so a pass costs one system call for its reads.
// Sends made while the loop holds them go out together in one sendmmsg.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "net/drops.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"

namespace {

// Datagrams are taken from the socket a batch at a time and handed out one
// by one. The wait itself reads the first batch: one system call a pass when
// the datagrams of a pass arrive together.
constexpr int kBatchLength = 8;

// Room for the one control message asked for: where the datagram arrived.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

struct ReceiveBatch {
    std::array<std::array<uint8_t, kMaxPacketLength>, kBatchLength> data;
    std::array<SocketAddress, kBatchLength> from;
    // Aligned as the control message headers in it need.
    alignas(cmsghdr) std::array<std::array<uint8_t, kControlBytes>, kBatchLength> control;
    std::array<iovec, kBatchLength> parts;
    std::array<mmsghdr, kBatchLength> headers;
    int count = 0;                // datagrams in it
    int filled = 0;               // headers the last read wrote to (count may be reset)
    int next = 0;                 // the next one handed out
    bool emptied_socket = false;  // the read that filled it left the socket empty
    int timeout_ms = 0;           // the socket's receive timeout as last set; 0 is none
};

// Sends held back while the loop asks for it, sent in one call: their
// bytes, copied as they were given, and where each goes.
constexpr size_t kHeldBytes = 2 * kMaxPacketLength;
constexpr size_t kHeldSends = 32;

struct SendQueue {
    std::array<uint8_t, kHeldBytes> bytes;
    std::array<SocketAddress, kHeldSends> to;
    std::array<iovec, kHeldSends> parts;
    std::array<mmsghdr, kHeldSends> headers;
    size_t used = 0;   // bytes taken
    size_t count = 0;  // sends held
    int holding = 0;   // I_HoldSends not yet matched by I_FlushSends
};

// Everything the endpoint keeps, in one record: the I_ functions are free
// functions the loop calls without a handle, so the record is this file's.
struct Endpoint {
    int fd = -1;
    int family = AF_INET;
    PeerAddress local = IPv4Peer(0, 0);  // the address and port the socket is bound to
    bool started = false;
    bool sigpipe_ignored = false;  // I_StartNetwork turned SIGPIPE off

    ChannelTable channels;
    // The loopback interface: only a datagram that came in on it from a
    // loopback address is this host's own (an IPv6 datagram from outside can
    // carry the v4-mapped ::ffff:127.0.0.1 on a dual-stack socket).
    int loopback_interface = 0;  // its index; 0 when none was found
    size_t receive_buffer = 0;   // the socket's receive buffer, as asked for
    uint64_t bad_checksums = 0;  // datagrams dropped for their checksum

    ReceiveBatch batch;
    SendQueue sends;
};
Endpoint endpoint;

// Points each receive header at its buffer, address and control messages,
// once the socket is open: a read changes only the lengths (and the flags),
// and FillBatch puts back the room for the address and control messages.
void PrepareBatch() {
    ReceiveBatch& batch = endpoint.batch;
    for (size_t i = 0; i < kBatchLength; ++i) {
        batch.parts[i] = {batch.data[i].data(), kMaxPacketLength};
        batch.headers[i] = {};
        batch.headers[i].msg_hdr.msg_name = &batch.from[i];
        batch.headers[i].msg_hdr.msg_namelen = sizeof batch.from[i];
        batch.headers[i].msg_hdr.msg_iov = &batch.parts[i];
        batch.headers[i].msg_hdr.msg_iovlen = 1;
        batch.headers[i].msg_hdr.msg_control = batch.control[i].data();
        batch.headers[i].msg_hdr.msg_controllen = kControlBytes;
    }
}

// Reads what is waiting, up to a batch; errno tells why nothing came.
void FillBatch(int flags) {
    ReceiveBatch& batch = endpoint.batch;
    // A read writes each sender's address length, and the length of its
    // control messages, over the room there is.
    for (size_t i = 0; i < static_cast<size_t>(batch.filled); ++i) {
        batch.headers[i].msg_hdr.msg_namelen = sizeof batch.from[i];
        batch.headers[i].msg_hdr.msg_controllen = kControlBytes;
    }
    int got = recvmmsg(endpoint.fd, batch.headers.data(), kBatchLength, flags, nullptr);
    batch.count = batch.filled = std::max(got, 0);
    batch.next = 0;
    batch.emptied_socket = got < kBatchLength;
}

// The index of the interface a datagram arrived on, from its control
// messages; 0 when they do not say.
int ArrivalInterface(const msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return static_cast<int>(info.ipi6_ifindex);
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi_ifindex;
        }
    }
    return 0;
}

// The index of this host's loopback interface; 0 when none is found.
int FindLoopbackInterface() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int index = 0;
    for (ifaddrs* a = list; a != nullptr && index == 0; a = a->ifa_next)
        if ((a->ifa_flags & IFF_LOOPBACK) != 0 && a->ifa_name != nullptr)
            index = static_cast<int>(if_nametoindex(a->ifa_name));
    freeifaddrs(list);
    return index;
}

// Hands out the next datagram of the batch, reading a new batch when it is
// used up, unless the read that filled it found nothing more: then the
// drain is over, and the next wait reads again.
size_t ReceiveFromSocket(std::span<uint8_t> buffer, Sender& from) {
    ReceiveBatch& batch = endpoint.batch;
    if (endpoint.fd < 0) return 0;
    if (batch.next == batch.count) {
        if (batch.emptied_socket && batch.count > 0) {
            batch.count = batch.next = 0;
            return 0;
        }
        // A failed read ends the drain as an empty socket does; the next
        // wait reads again.
        FillBatch(MSG_DONTWAIT);
        if (batch.count == 0) return 0;  // none waiting
    }
    size_t i = static_cast<size_t>(batch.next++);
    from.address = FromSocketAddress(batch.from[i], batch.headers[i].msg_hdr.msg_namelen);
    from.channel = ChannelOf(endpoint.channels, from.address);
    int arrived = ArrivalInterface(batch.headers[i].msg_hdr);
    from.local =
        arrived != 0 && arrived == endpoint.loopback_interface && IsLoopbackAddress(from.address);
    // A datagram longer than the largest packet is no packet: it is dropped
    // whole, not handled as its first bytes.
    if ((batch.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        TraceDrop(from.address, kUntypedDatagram, "longer than %zu bytes", kMaxPacketLength);
        return 0;
    }
    size_t n = std::min<size_t>(buffer.size(), batch.headers[i].msg_len);
    std::memcpy(buffer.data(), batch.data[i].data(), n);
    if (n == 0) TraceDrop(from.address, kUntypedDatagram, "empty");
    return n;
}

// Sets the socket's receive timeout to `wanted` milliseconds unless the one
// set already lies between half and all of it: then the wait may end early
// at the socket's timeout (and goes on for the time left), never late. With
// an idle limit the wait's length changes a little from pass to pass, and
// this keeps it from costing a system call on most of them. `exact` (a wait
// going on for its rest) always sets `wanted`.
void SetReceiveTimeout(int wanted, bool exact) {
    ReceiveBatch& batch = endpoint.batch;
    int current = batch.timeout_ms;
    if (current == wanted || (!exact && current > 0 && current <= wanted && wanted / 2 <= current))
        return;
    timeval tv{wanted / 1000, static_cast<suseconds_t>(wanted % 1000) * 1000};
    // On failure the timeout set before stays: a wait that ends early goes
    // on for the rest, one that is too long is cut short by the next set.
    if (setsockopt(endpoint.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0)
        batch.timeout_ms = wanted;
}

// Blocks until a datagram is waiting, with no timeout on the socket, so the
// kernel arms no timer and the clock is not read.
void AwaitWithoutDeadline() {
    ReceiveBatch& batch = endpoint.batch;
    if (batch.timeout_ms != 0) SetReceiveTimeout(0, true);
    for (int tries = 0; tries < 1000000; ++tries) {
        FillBatch(MSG_WAITFORONE);
        if (batch.count > 0) return;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
        // The timeout could not be cleared: the wait goes on from there.
    }
}

// Blocks until a datagram is waiting or the time has passed, reading the
// first batch on the way. An interrupted wait, or one the socket's timeout
// (counted in clock ticks) ended early, goes on for the time left.
void AwaitOnSocket(uint32_t milliseconds) {
    ReceiveBatch& batch = endpoint.batch;
    if (endpoint.fd < 0) return;
    if (batch.next < batch.count) return;  // left from the last pass
    if (milliseconds == 0) {
        FillBatch(MSG_DONTWAIT);
        return;
    }
    if (milliseconds == kAwaitNoDeadline) {
        AwaitWithoutDeadline();
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    int timeout = static_cast<int>(std::min<uint32_t>(milliseconds, INT_MAX));
    for (int tries = 0; tries < 1000000; ++tries) {
        SetReceiveTimeout(timeout, tries > 0);
        // Blocks for the first datagram (or the timeout), then takes what
        // else is already waiting without blocking.
        FillBatch(MSG_WAITFORONE);
        if (batch.count > 0) return;
        // Any other failure ends the wait as if the time had passed; the
        // loop's next pass waits again.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
}

// Sends every held datagram in order. A datagram the system refuses is
// dropped, as a single send's failure is, and the rest still go.
void FlushSends() {
    SendQueue& sends = endpoint.sends;
    size_t sent = 0;
    for (int tries = 0; sent < sends.count && tries < 1000; ++tries) {
        auto left = static_cast<unsigned>(sends.count - sent);
        int n = sendmmsg(endpoint.fd, &sends.headers[sent], left, 0);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR) ++sent;
    }
    sends.count = 0;
    sends.used = 0;
}

// Sends now, or holds the datagram for the next flush.
void SendTo(std::span<const uint8_t> bytes, const PeerAddress& address) {
    SendQueue& sends = endpoint.sends;
    SocketAddress to{};
    socklen_t to_length = ToSocketAddress(address, endpoint.family, to);
    // An IPv6 peer cannot be reached on an IPv4 socket.
    if (to_length == 0 || endpoint.fd < 0) return;
    if (!sends.holding) {
        // A failed send is dropped; the protocol repeats what matters.
        (void)sendto(endpoint.fd, bytes.data(), bytes.size(), 0, &to.any, to_length);
        return;
    }
    if (sends.count == kHeldSends || sends.used + bytes.size() > kHeldBytes) FlushSends();
    uint8_t* copy = sends.bytes.data() + sends.used;
    std::memcpy(copy, bytes.data(), bytes.size());
    sends.used += bytes.size();
    size_t i = sends.count++;
    sends.to[i] = to;
    sends.parts[i] = {copy, bytes.size()};
    sends.headers[i] = {};
    sends.headers[i].msg_hdr.msg_name = &sends.to[i];
    sends.headers[i].msg_hdr.msg_namelen = to_length;
    sends.headers[i].msg_hdr.msg_iov = &sends.parts[i];
    sends.headers[i].msg_hdr.msg_iovlen = 1;
}

// Closes a socket that could not be made ready; returns -1 with errno still
// telling why. The close's own result is of no use: the descriptor is gone
// either way.
int CloseFailed(int fd) {
    int error = errno;
    (void)close(fd);
    errno = error;
    return -1;
}

// Opens a datagram socket for `local` and binds it to `port`, or when that
// is 0 to the first port from 1024 upwards (wrapping through every port
// once; 0 itself asks for any free port) that is not taken. The scan passes
// over ports in use or reserved and stops at any other failure, which every
// port would share. Returns the descriptor, or -1 with errno set.
int OpenSocket(uint16_t port, const PeerAddress& local) {
    int family = IsIPv4(local) ? AF_INET : AF_INET6;
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The unspecified IPv6 address takes IPv4 clients as well, whatever
    // the system's default for new sockets.
    if (family == AF_INET6 && IsUnspecified(local)) {
        int v6only = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
            return CloseFailed(fd);
    }
    // Each datagram says which interface it arrived on.
    int on = 1;
    if ((family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                            : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on)) != 0)
        return CloseFailed(fd);
    PeerAddress at = local;
    at.port = port != 0 ? port : 1024;
    for (int tries = 0; tries < (port != 0 ? 1 : 65536); ++tries, ++at.port) {
        SocketAddress address{};
        socklen_t length = ToSocketAddress(at, family, address);
        if (bind(fd, &address.any, length) == 0) return fd;
        if (errno != EADDRINUSE && errno != EACCES) break;
    }
    return CloseFailed(fd);
}

}  // namespace

bool I_StartNetwork() {
    if (endpoint.started) return true;
    endpoint.started = true;
    // A reader that goes away from standard output makes writes fail
    // instead of ending the server, unless a handler is already installed.
    // signal() fails only for a number it does not know, which SIGPIPE is
    // not; if it did, SIGPIPE would stay as it was and nothing is restored.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    if (previous != SIG_DFL && previous != SIG_ERR) (void)signal(SIGPIPE, previous);
    endpoint.sigpipe_ignored = previous == SIG_DFL;
    return atexit(I_StopNetwork) == 0;
}

// Asks for a receive buffer of kWantedReceiveBuffer bytes: beyond the
// system's limit when the process may (SO_RCVBUFFORCE), else up to it.
// Returns what the system gave, in the bytes asked for (Linux reports twice
// a size that was set, its own overhead counted; the default as it is); 0
// when it will not say.
size_t EnlargeReceiveBuffer(int fd) {
    int wanted = static_cast<int>(kWantedReceiveBuffer);
    bool set = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) == 0 ||
               setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) == 0;
    int got = 0;
    socklen_t length = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &length) != 0 || got <= 0) return 0;
    return static_cast<size_t>(got) / (set ? 2 : 1);
}

bool I_InitSockets(uint16_t port, const PeerAddress& local) {
    int fd = OpenSocket(port, local);
    if (fd < 0) return false;
    endpoint.receive_buffer = EnlargeReceiveBuffer(fd);
    SocketAddress bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, &bound.any, &length) != 0) {
        CloseFailed(fd);
        return false;
    }
    endpoint.fd = fd;
    endpoint.family = IsIPv4(local) ? AF_INET : AF_INET6;
    endpoint.loopback_interface = FindLoopbackInterface();
    endpoint.local = FromSocketAddress(bound, length);
    PrepareBatch();
    return true;
}

int I_BindPeer(const PeerAddress& address, uint32_t busy_channels) {
    return BindChannel(endpoint.channels, address, busy_channels);
}

void I_SendToChannel(std::span<uint8_t> bytes, int channel) {
    if (bytes.empty() || bytes.size() > kMaxPacketLength) return;
    bytes[0] = PacketChecksum(bytes);
    // A channel never bound reaches nobody.
    if (const PeerAddress* to = ChannelAddress(endpoint.channels, channel)) SendTo(bytes, *to);
}

void I_SendToAddress(std::span<uint8_t> bytes, const PeerAddress& address) {
    if (bytes.empty() || bytes.size() > kMaxPacketLength) return;
    bytes[0] = PacketChecksum(bytes);
    SendTo(bytes, address);
}

void I_HoldSends() { ++endpoint.sends.holding; }

void I_FlushSends() {
    if (endpoint.fd >= 0) FlushSends();
    if (endpoint.sends.holding > 0) --endpoint.sends.holding;
}

size_t I_ReceivePacket(std::span<uint8_t> buffer, Sender& from) {
    size_t n = ReceiveFromSocket(buffer, from);
    if (n == 0) return 0;
    if (TakeChecksum(buffer.first(n))) return n;
    ++endpoint.bad_checksums;
    TraceDrop(from.address, kUntypedDatagram, "bad checksum");
    return 0;
}

uint64_t I_BadChecksumCount() { return endpoint.bad_checksums; }

size_t I_ReceiveBufferBytes() { return endpoint.receive_buffer; }

uint16_t I_LocalPort() { return endpoint.fd < 0 ? 0 : endpoint.local.port; }

PeerAddress I_ReachableAddress() {
    if (!IsUnspecified(endpoint.local)) return endpoint.local;
    if (IsIPv4(endpoint.local)) return IPv4Peer(INADDR_LOOPBACK, endpoint.local.port);
    PeerAddress loopback{};  // ::1
    loopback.ip[15] = 1;
    loopback.port = endpoint.local.port;
    return loopback;
}

void I_AwaitPacket(uint32_t milliseconds) {
    if (endpoint.fd >= 0) FlushSends();  // what the pass held goes out before the process blocks
    AwaitOnSocket(milliseconds);
}

void I_SleepMicroseconds(uint32_t us) {
    if (endpoint.fd >= 0) FlushSends();  // the sends before a pause go out before it
    uint32_t ms = us / 1000;
    if (ms == 0) return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted sleep goes on for the rest of its time.
    for (int tries = 0; tries < 1000; ++tries)
        if (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != EINTR) return;
}

void I_StopNetwork() {
    if (endpoint.fd >= 0) FlushSends();
    endpoint.sends.holding = 0;
    // The socket stays open, and every channel bound, until the process ends.
    if (endpoint.sigpipe_ignored) (void)signal(SIGPIPE, SIG_DFL);
    endpoint.sigpipe_ignored = false;
    endpoint.started = false;
}
