// A fault-injecting UDP proxy for tests, on loopback: one per simulated
// client. The client sends to the proxy's port instead of the server's; the
// proxy passes each datagram on from a socket of its own (so the server sees
// one address per proxy) and passes the server's answers back to the client.
// In each direction it drops, duplicates, delays and reorders datagrams,
// drawing every decision from a random generator seeded by the test, so a
// failing run can be replayed from its seed: the same datagrams arriving in
// the same order meet the same fates.
//
// The loopback is shared with every other test and server on the machine, and
// a port the proxy was given may have been some other program's client port a
// moment ago, so datagrams from elsewhere do arrive. The proxy takes datagrams
// only from the server's address and from its client's (the first sender on
// its client side); others are counted as strays and go nowhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

// What happens to the datagrams going one way.
struct FaultSettings {
    double loss = 0;       // chance a datagram is dropped
    double duplicate = 0;  // chance a second copy is sent, with its own delay
    double reorder = 0;    // chance a datagram is held back a further max_delay_ms
    int min_delay_ms = 0;  // each copy waits a delay drawn evenly from
    int max_delay_ms = 0;  // [min_delay_ms, max_delay_ms]
};

// Counts for one direction.
struct FaultCounts {
    uint64_t received = 0;  // datagrams that reached the proxy
    uint64_t dropped = 0;
    uint64_t duplicated = 0;  // extra copies scheduled
    uint64_t reordered = 0;   // held back
    uint64_t forwarded = 0;   // copies actually sent on
    uint64_t strays = 0;      // from neither end: ignored, in no other count
};

enum class Direction { ToServer, ToClient };

class LossyProxy {
public:
    // Starts the proxy in front of the server on 127.0.0.1:server_port.
    LossyProxy(int server_port, uint64_t seed, FaultSettings to_server, FaultSettings to_client);
    // Both directions alike.
    LossyProxy(int server_port, uint64_t seed, FaultSettings both)
        : LossyProxy(server_port, seed, both, both) {}
    LossyProxy(const LossyProxy&) = delete;
    LossyProxy& operator=(const LossyProxy&) = delete;
    ~LossyProxy();

    // The port a client aims at instead of the server's.
    int port() const { return front_port_; }

    // The port the server sees this proxy's datagrams come from.
    int server_side_port() const { return back_port_; }

    FaultCounts counts(Direction d) const;

    // Datagrams going `d` whose type byte (byte 1) is `type`: all that
    // reached the proxy, and those of them it dropped.
    uint64_t received_of_type(Direction d, uint8_t type) const;
    uint64_t dropped_of_type(Direction d, uint8_t type) const;

    // Stops passing datagrams on; datagrams still delayed are dropped.
    void Stop();

private:
    struct Counters {
        std::atomic<uint64_t> received{0}, dropped{0}, duplicated{0}, reordered{0}, forwarded{0},
            strays{0};
        std::array<std::atomic<uint64_t>, 256> received_by_type{}, dropped_by_type{};
    };
    void Run(uint64_t seed);

    FaultSettings settings_[2];
    Counters counters_[2];
    int server_port_ = 0;
    int front_fd_ = -1;  // faces the client
    int back_fd_ = -1;   // faces the server
    int front_port_ = 0;
    int back_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
