#include "client/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
std::function<void(const TracedDatagram&)>& Trace() {
    static std::function<void(const TracedDatagram&)> trace;
    return trace;
}
}  // namespace

void SetDatagramTrace(std::function<void(const TracedDatagram&)> trace) {
    Trace() = std::move(trace);
}

TestClient::TestClient(int server_port, uint32_t server_host)
    : TestClient(server_port, IPv4Peer(server_host, 0)) {}

TestClient::TestClient(int server_port, const PeerAddress& server)
    : server_port_(server_port), server_(server) {
    server_.port = static_cast<uint16_t>(server_port);
    int family = IsIPv4(server) ? AF_INET : AF_INET6;
    PeerAddress loopback6{};
    loopback6.ip[15] = 1;
    loopback6.port = server_.port;
    bool loopback = server_ == IPv4Peer(kLoopbackHost, server_.port) || server_ == loopback6;
    // Aimed at loopback it binds there; otherwise to every address.
    PeerAddress local = loopback ? server_ : (family == AF_INET ? IPv4Peer(0, 0) : PeerAddress{});
    local.port = 0;
    SocketAddress addr{};
    socklen_t len = ToSocketAddress(local, family, addr);
    // A client whose socket cannot be opened and bound stays closed
    // (open_error says why): it sends nothing and receives nothing.
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        open_error_ = errno;
        return;
    }
    if (bind(fd_, &addr.any, len) != 0) {
        Close();
        return;
    }
    // Room for bursts of server packets. Without it the system's default
    // buffer serves, and a burst that overflows it is lost like any other
    // datagram, which the protocol's resends make up.
    int size = 1 << 21;
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    len = sizeof addr;
    if (getsockname(fd_, &addr.any, &len) != 0) {
        Close();
        return;
    }
    local_port_ = FromSocketAddress(addr, len).port;
}

void TestClient::Close() {
    open_error_ = errno;
    (void)close(fd_);  // nothing was sent on it; its close can lose nothing
    fd_ = -1;
}

TestClient::TestClient(TestClient&& other) noexcept
    : fd_(other.fd_),
      local_port_(other.local_port_),
      server_port_(other.server_port_),
      server_(other.server_),
      only_from_server_(other.only_from_server_),
      open_error_(other.open_error_) {
    other.fd_ = -1;
}

TestClient::~TestClient() {
    if (fd_ >= 0) close(fd_);
}

void TestClient::Send(const Bytes& packet) {
    SocketAddress to{};
    socklen_t length = ToSocketAddress(server_, IsIPv4(server_) ? AF_INET : AF_INET6, to);
    // A send that fails is lost as a datagram in the network is; callers
    // that need an answer wait for it and send again.
    if (fd_ >= 0) (void)sendto(fd_, packet.data(), packet.size(), 0, &to.any, length);
    if (Trace()) Trace()(TracedDatagram{true, local_port_, server_port_, packet});
}

std::optional<Bytes> TestClient::Receive(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes data(65536);
    // Strays are skipped; the count bounds a flood of them.
    for (int i = 0; i < 100000; ++i) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (fd_ < 0) return std::nullopt;
        pollfd pfd{fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;  // a signal: wait on for the time left
        if (ready <= 0) return std::nullopt;
        SocketAddress from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd_, data.data(), data.size(), MSG_DONTWAIT, &from.any, &from_length);
        if (n < 0) return std::nullopt;
        PeerAddress sender = FromSocketAddress(from, from_length);
        if (only_from_server_ && sender != server_) continue;
        data.resize(static_cast<size_t>(n));
        if (Trace()) Trace()(TracedDatagram{false, local_port_, sender.port, data});
        return data;
    }
    return std::nullopt;
}

std::optional<Bytes> TestClient::ReceiveMatching(const std::function<bool(const Bytes&)>& match,
                                                 std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 1000000; ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = 0ms;
        std::optional<Bytes> p = Receive(left);
        if (!p) return std::nullopt;
        if (match(*p)) return p;
    }
    return std::nullopt;
}

std::optional<Bytes> TestClient::ReceiveType(uint8_t type, std::chrono::milliseconds timeout) {
    return ReceiveMatching([type](const Bytes& p) { return TypeOf(p) == type; }, timeout);
}

void TestClient::Drain() {
    for (int i = 0; i < 100000 && Poll(); ++i) {
    }
}
