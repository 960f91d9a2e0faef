// A UDP socket aimed at the server that plays a client: in end-to-end tests
// on 127.0.0.1 or ::1, and in the operators' test client at any address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "client/packets.h"
#include "net/address.h"

using namespace std::chrono_literals;

// A datagram a TestClient sent to the server or received on its socket.
struct TracedDatagram {
    bool to_server = false;
    int client_port = 0;  // the TestClient's own port
    int peer_port = 0;    // where it went, or where it came from
    Bytes bytes;
};

// Hands every datagram that any TestClient (and so any SimClient) sends or
// receives to `trace`, in the order they pass, so a test can keep a record
// of the traffic it saw. An empty function stops the tracing.
void SetDatagramTrace(std::function<void(const TracedDatagram&)> trace);

// 127.0.0.1 in host byte order.
inline constexpr uint32_t kLoopbackHost = 0x7f000001;

class TestClient {
public:
    // Opens a socket with a port of the system's choosing, aimed at the
    // server's port on `server_host` (an IPv4 address in host byte order).
    // Aimed at 127.0.0.1 it binds to 127.0.0.1; otherwise to every address.
    explicit TestClient(int server_port, uint32_t server_host = kLoopbackHost);
    // The same aimed at an IPv4 or IPv6 address (its port is not used): an
    // IPv6 one gets an IPv6 socket, bound to ::1 when aimed there.
    TestClient(int server_port, const PeerAddress& server);
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    TestClient(TestClient&& other) noexcept;
    ~TestClient();

    // From now on datagrams from any address but the server's are dropped
    // unseen: on a shared host a stray datagram (another program's, sent to
    // a port that was once its own) must not pass for the server's.
    void AcceptOnlyFromServer() { only_from_server_ = true; }

    // Sends the bytes as they are (seal them first, or not, as the test needs).
    void Send(const Bytes& packet);

    // The next datagram, or nullopt after `timeout`.
    std::optional<Bytes> Receive(std::chrono::milliseconds timeout = 5s);

    // The next datagram of `type`, skipping others, or nullopt after `timeout`.
    std::optional<Bytes> ReceiveType(uint8_t type, std::chrono::milliseconds timeout = 5s);

    // The next datagram that `match` accepts, skipping others.
    std::optional<Bytes> ReceiveMatching(const std::function<bool(const Bytes&)>& match,
                                         std::chrono::milliseconds timeout = 5s);

    // A datagram already queued, without waiting.
    std::optional<Bytes> Poll() { return Receive(0ms); }

    // Drops everything queued now.
    void Drain();

    int local_port() const { return local_port_; }
    int fd() const { return fd_; }
    // 0 when the socket is open; otherwise the errno that kept it closed.
    int open_error() const { return open_error_; }

private:
    void Close();  // after a failure to make the socket ready

    int fd_ = -1;
    int local_port_ = 0;
    int server_port_ = 0;
    PeerAddress server_;  // with the server's port
    bool only_from_server_ = false;
    int open_error_ = 0;
};
