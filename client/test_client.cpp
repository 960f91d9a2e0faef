#include "client/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
    : server_port_(server_port), server_host_(server_host) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(server_host == kLoopbackHost ? INADDR_LOOPBACK : INADDR_ANY);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int size = 1 << 21;  // room for bursts of server packets
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    local_port_ = ntohs(addr.sin_port);
}

TestClient::TestClient(TestClient&& other) noexcept
    : fd_(other.fd_),
      local_port_(other.local_port_),
      server_port_(other.server_port_),
      server_host_(other.server_host_),
      only_from_server_(other.only_from_server_) {
    other.fd_ = -1;
}

TestClient::~TestClient() {
    if (fd_ >= 0) close(fd_);
}

void TestClient::Send(const Bytes& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(server_host_);
    to.sin_port = htons(static_cast<uint16_t>(server_port_));
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (Trace()) Trace()(TracedDatagram{true, local_port_, server_port_, packet});
}

std::optional<Bytes> TestClient::Receive(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes data(65536);
    // Strays are skipped; the count bounds a flood of them.
    for (int i = 0; i < 100000; ++i) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0)
            return std::nullopt;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd_, data.data(), data.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) return std::nullopt;
        if (only_from_server_ && (ntohl(from.sin_addr.s_addr) != server_host_ ||
                                  ntohs(from.sin_port) != server_port_))
            continue;
        data.resize(static_cast<size_t>(n));
        if (Trace()) Trace()(TracedDatagram{false, local_port_, ntohs(from.sin_port), data});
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
