#include "tests/support/lossy_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <queue>
#include <vector>

#include "tests/support/udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// splitmix64: small, fast, and the same on every platform, so a seed
// replays the same decisions everywhere.
struct Random {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double Chance() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    int Between(int lo, int hi) {
        if (hi <= lo) return lo;
        return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }
};

struct Pending {
    Clock::time_point due;
    uint64_t order;  // ties keep arrival order
    int direction;
    std::vector<uint8_t> bytes;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// Room for bursts: a proxy that holds datagrams releases them together.
constexpr int kSocketBuffer = 1 << 20;

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

constexpr int kToServer = 0;
constexpr int kToClient = 1;

}  // namespace

LossyProxy::LossyProxy(int server_port, uint64_t seed, FaultSettings to_server,
                       FaultSettings to_client)
    : settings_{to_server, to_client}, server_port_(server_port) {
    front_fd_ = OpenUdpSocket(INADDR_LOOPBACK, &front_port_, SOCK_NONBLOCK, kSocketBuffer);
    back_fd_ = OpenUdpSocket(INADDR_LOOPBACK, &back_port_, SOCK_NONBLOCK, kSocketBuffer);
    thread_ = std::thread([this, seed] { Run(seed); });
}

LossyProxy::~LossyProxy() {
    Stop();
    if (front_fd_ >= 0) close(front_fd_);
    if (back_fd_ >= 0) close(back_fd_);
}

void LossyProxy::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

FaultCounts LossyProxy::counts(Direction d) const {
    const Counters& c = counters_[d == Direction::ToServer ? kToServer : kToClient];
    return {c.received.load(),  c.dropped.load(),   c.duplicated.load(),
            c.reordered.load(), c.forwarded.load(), c.strays.load()};
}

uint64_t LossyProxy::received_of_type(Direction d, uint8_t type) const {
    return counters_[d == Direction::ToServer ? kToServer : kToClient]
        .received_by_type[type]
        .load();
}

uint64_t LossyProxy::dropped_of_type(Direction d, uint8_t type) const {
    return counters_[d == Direction::ToServer ? kToServer : kToClient].dropped_by_type[type].load();
}

void LossyProxy::Run(uint64_t seed) {
    if (front_fd_ < 0 || back_fd_ < 0) return;
    // Each direction draws from its own generator, so the fates of the
    // datagrams going one way do not depend on how the other way interleaves.
    Random random[2] = {{seed * 2 + 1}, {seed * 2 + 2}};
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    uint64_t order = 0;
    sockaddr_in server = Loopback(server_port_);
    sockaddr_in client{};
    bool client_known = false;
    std::vector<uint8_t> buffer(65536);

    auto schedule = [&](int dir, const uint8_t* bytes, size_t n) {
        Counters& c = counters_[dir];
        const FaultSettings& f = settings_[dir];
        Random& r = random[dir];
        // Every decision is drawn whether or not it applies, so one seed
        // always consumes the generator the same way.
        bool drop = r.Chance() < f.loss;
        bool twice = r.Chance() < f.duplicate;
        bool hold = r.Chance() < f.reorder;
        int delay = r.Between(f.min_delay_ms, f.max_delay_ms);
        int copy_delay = r.Between(f.min_delay_ms, f.max_delay_ms);
        // `received` counts last, so a reader that sees it also sees the
        // datagram's other counts.
        uint8_t type = n > 1 ? bytes[1] : 0;
        if (drop) {
            ++c.dropped;
            ++c.dropped_by_type[type];
            ++c.received_by_type[type];
            ++c.received;
            return;
        }
        if (hold) {
            ++c.reordered;
            delay += f.max_delay_ms;
        }
        Clock::time_point now = Clock::now();
        std::vector<uint8_t> copy(bytes, bytes + n);
        if (twice) {
            ++c.duplicated;
            pending.push({now + std::chrono::milliseconds(copy_delay), order++, dir, copy});
        }
        pending.push({now + std::chrono::milliseconds(delay), order++, dir, std::move(copy)});
        ++c.received_by_type[type];
        ++c.received;
    };

    // Takes every datagram waiting on fd into direction dir; one whose
    // sender `ours` refuses is a stray.
    auto drain = [&](int fd, int dir, auto ours) {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            if (!ours(from)) {
                ++counters_[dir].strays;
                continue;
            }
            schedule(dir, buffer.data(), static_cast<size_t>(n));
        }
    };

    while (!stop_) {
        int timeout_ms = 10;
        if (!pending.empty()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.top().due -
                                                                              Clock::now());
            timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 10));
        }
        pollfd fds[2] = {{front_fd_, POLLIN, 0}, {back_fd_, POLLIN, 0}};
        poll(fds, 2, timeout_ms);

        drain(front_fd_, kToServer, [&](const sockaddr_in& from) {  // from the client
            if (client_known && !SameAddress(from, client)) return false;
            client = from;
            client_known = true;
            return true;
        });
        drain(back_fd_, kToClient,
              [&](const sockaddr_in& from) { return SameAddress(from, server); });

        Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.top().due <= now) {
            const Pending& p = pending.top();
            // Counted before sending, so whoever receives it sees the count.
            if (p.direction == kToServer) {
                ++counters_[kToServer].forwarded;
                sendto(back_fd_, p.bytes.data(), p.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&server), sizeof server);
            } else if (client_known) {
                ++counters_[kToClient].forwarded;
                sendto(front_fd_, p.bytes.data(), p.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
            pending.pop();
        }
    }
}
