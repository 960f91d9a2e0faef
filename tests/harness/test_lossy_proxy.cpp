// The fault-injecting proxy: it passes datagrams both ways, its faults
// follow its seed, and its delays reorder without losing anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "tests/support/lossy_proxy.h"
#include "tests/support/udp_socket.h"
#include "client/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The far end: a socket standing where the server would, answering
// whoever sent to it last.
class FarEnd {
public:
    FarEnd() { fd_ = OpenUdpSocket(INADDR_LOOPBACK, &port_, 0, 1 << 20); }
    ~FarEnd() { close(fd_); }
    int port() const { return port_; }

    std::optional<Bytes> Receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        Bytes b(65536);
        socklen_t len = sizeof last_;
        ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&last_), &len);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
    void Reply(const Bytes& b) {
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&last_), sizeof last_);
    }
    int last_port() const { return ntohs(last_.sin_port); }

private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in last_{};
};

Bytes Numbered(uint32_t i) {
    return {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16),
            0x5a};
}

uint32_t NumberOf(const Bytes& b) { return b.size() < 3 ? ~0u : b[0] | (b[1] << 8) | (b[2] << 16); }

// Waits until the proxy's counts going `d` satisfy `done`.
template <typename Done>
bool WaitCounts(const LossyProxy& proxy, Direction d, Done done) {
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        if (done(proxy.counts(d))) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Waits until the proxy has taken in `n` datagrams going `d`.
bool WaitReceived(const LossyProxy& proxy, Direction d, uint64_t n) {
    return WaitCounts(proxy, d, [n](const FaultCounts& c) { return c.received >= n; });
}

// Receives until `count` datagrams have arrived or `timeout` has passed.
template <typename Source>
std::vector<uint32_t> Collect(Source& source, uint64_t count,
                              std::chrono::milliseconds timeout = 10s) {
    std::vector<uint32_t> got;
    auto end = Clock::now() + timeout;
    while (got.size() < count && Clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (auto b = source.Receive(std::max(left, 1ms))) got.push_back(NumberOf(*b));
    }
    return got;
}

// Sends n numbered datagrams from a fresh client through a proxy with the
// given faults, and returns what reached the far end, in arrival order.
std::vector<uint32_t> Through(uint64_t seed, FaultSettings faults, uint32_t n) {
    FarEnd far;
    LossyProxy proxy(far.port(), seed, faults, FaultSettings{});
    TestClient client(proxy.port());
    for (uint32_t i = 0; i < n; ++i) client.Send(Numbered(i));
    EXPECT_TRUE(WaitReceived(proxy, Direction::ToServer, n));
    // Every copy the proxy decided to send: all but the dropped, plus the
    // duplicates. Nothing is delayed here, so they are all on their way.
    FaultCounts c = proxy.counts(Direction::ToServer);
    uint64_t expected = c.received - c.dropped + c.duplicated;
    // Numbered datagrams below 256 have type byte 0, the rest 1.
    EXPECT_EQ(proxy.received_of_type(Direction::ToServer, 0) +
                  proxy.received_of_type(Direction::ToServer, 1),
              c.received);
    EXPECT_EQ(proxy.dropped_of_type(Direction::ToServer, 0) +
                  proxy.dropped_of_type(Direction::ToServer, 1),
              c.dropped);
    std::vector<uint32_t> got = Collect(far, expected);
    EXPECT_EQ(got.size(), expected);
    return got;
}

TEST(LossyProxy, PassesDatagramsBothWaysUnchangedWhenClean) {
    FarEnd far;
    LossyProxy proxy(far.port(), 1, FaultSettings{});
    TestClient client(proxy.port());
    std::vector<uint32_t> back;
    for (uint32_t i = 0; i < 50; ++i) {
        client.Send(Numbered(i));
        auto at_far = far.Receive(5s);
        ASSERT_TRUE(at_far.has_value());
        EXPECT_EQ(*at_far, Numbered(i));
        // The server sees the proxy's own address, not the client's.
        EXPECT_EQ(far.last_port(), proxy.server_side_port());
        EXPECT_NE(far.last_port(), client.local_port());
        far.Reply(Numbered(1000 + i));
        auto at_client = client.Receive(5s);
        ASSERT_TRUE(at_client.has_value());
        back.push_back(NumberOf(*at_client));
    }
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(back[i], 1000 + i);
    EXPECT_EQ(proxy.counts(Direction::ToServer).forwarded, 50u);
    EXPECT_EQ(proxy.counts(Direction::ToClient).forwarded, 50u);
}

// Other programs on the loopback may send to either of the proxy's ports (a
// server still talking to a client port that the proxy has since been given,
// say). Such datagrams are neither passed on nor counted as the link's
// traffic, and they do not take the client's place.
TEST(LossyProxy, IgnoresDatagramsFromNeitherEnd) {
    FarEnd far;
    LossyProxy proxy(far.port(), 1, FaultSettings{});
    TestClient client(proxy.port());
    client.Send(Numbered(1));
    ASSERT_TRUE(far.Receive(5s).has_value());

    const Bytes notice{0, PKT_SHUTDOWN, 0, 0, 0, 0, 0, 0};
    TestClient other_server(proxy.server_side_port());
    other_server.Send(notice);
    TestClient other_client(proxy.port());
    other_client.Send(Numbered(2));
    auto one_stray = [](const FaultCounts& c) { return c.strays == 1; };
    EXPECT_TRUE(WaitCounts(proxy, Direction::ToClient, one_stray));
    EXPECT_TRUE(WaitCounts(proxy, Direction::ToServer, one_stray));
    EXPECT_EQ(proxy.received_of_type(Direction::ToClient, PKT_SHUTDOWN), 0u);
    EXPECT_EQ(proxy.counts(Direction::ToClient).received, 0u);
    EXPECT_EQ(proxy.counts(Direction::ToServer).received, 1u);

    // The strays were handled before these, so had they been passed on they
    // would arrive first.
    client.Send(Numbered(3));
    auto at_far = far.Receive(5s);
    ASSERT_TRUE(at_far.has_value());
    EXPECT_EQ(NumberOf(*at_far), 3u);
    far.Reply(Numbered(4));
    auto at_client = client.Receive(5s);
    ASSERT_TRUE(at_client.has_value());
    EXPECT_EQ(NumberOf(*at_client), 4u);
}

TEST(LossyProxy, DropsAndDuplicatesFollowTheSeed) {
    FaultSettings faults;
    faults.loss = 0.3;
    faults.duplicate = 0.2;
    std::vector<uint32_t> first = Through(42, faults, 300);
    std::vector<uint32_t> again = Through(42, faults, 300);
    std::vector<uint32_t> other = Through(43, faults, 300);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);

    // Both kinds of fault happened, at about the rates asked for.
    std::vector<uint32_t> seen = first;
    std::sort(seen.begin(), seen.end());
    size_t distinct = std::unique(seen.begin(), seen.end()) - seen.begin();
    size_t copies = first.size() - distinct;
    EXPECT_GT(300 - distinct, 50u);
    EXPECT_LT(300 - distinct, 130u);
    EXPECT_GT(copies, 20u);
    for (uint32_t i : first) EXPECT_LT(i, 300u);
}

TEST(LossyProxy, DelaysReorderButLoseNothing) {
    FarEnd far;
    FaultSettings faults;
    faults.reorder = 0.1;
    faults.max_delay_ms = 20;
    LossyProxy proxy(far.port(), 7, faults, faults);
    TestClient client(proxy.port());
    constexpr uint32_t kCount = 200;
    for (uint32_t i = 0; i < kCount; ++i) client.Send(Numbered(i));
    std::vector<uint32_t> got = Collect(far, kCount);
    ASSERT_EQ(got.size(), kCount);
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    std::vector<uint32_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_GT(proxy.counts(Direction::ToServer).reordered, 0u);

    // The way back is delayed the same way.
    for (uint32_t i = 0; i < kCount; ++i) far.Reply(Numbered(i));
    std::vector<uint32_t> back = Collect(client, kCount);
    ASSERT_EQ(back.size(), kCount);
    EXPECT_FALSE(std::is_sorted(back.begin(), back.end()));
}

}  // namespace
