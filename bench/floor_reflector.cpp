// The floor the benchmarks measure the server against: a plain UDP socket
// with no protocol at all. Each round it takes one datagram from every one of
// its clients (known by address, in order of first arrival; further datagrams
// from a client already heard this round are dropped), then sends every
// client one datagram of the given size. The reply is shaped like a tic
// packet holding one tic, the round number, so the bench clients read it as
// they read the server's; nothing else in it means anything.
//
//   floor_reflector -p port -n clients -s reply_bytes [-b 1]
//
// With -b 1 it reads every datagram already waiting in one call (recvmmsg)
// and sends a round's replies in one (sendmmsg): the floor for a relay that
// batches its system calls.
//
// It prints "Listening on port <port>" once its socket is open and runs until
// it is killed, or ends by itself after five idle minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_options.h"
#include "net/protocol.h"

namespace {

constexpr int kMaxClients = 64;

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1, clients = 0, reply_bytes = 0;
    bool batched = false;
    const BenchOption table[] = {
        {"-p", "PORT", &port, 0, 65535, "the UDP port (0: any free one)"},
        {"-n", "CLIENTS", &clients, 1, kMaxClients, "clients a round waits for"},
        {"-s", "BYTES", &reply_bytes, static_cast<double>(SERVER_TICS_GROUPS),
         static_cast<double>(kMaxPacketLength), "the size of each reply"},
        {"-b", "0|1", &batched, 0, 0, "1: read and send batches (recvmmsg, sendmmsg)"},
    };
    if (!ParseBenchOptions(argc, argv, "floor_reflector", table)) return 2;
    if (port < 0 || clients < 1 || reply_bytes < 1) {
        fprintf(stderr, "floor_reflector: -p, -n and -s are needed\n");
        return 2;
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        perror("floor_reflector: bind");
        return 1;
    }
    timeval idle{300, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    socklen_t local_length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
    printf("Listening on port %d\n", ntohs(local.sin_port));
    fflush(stdout);

    static std::array<uint8_t, kMaxPacketLength> datagram;
    static std::array<uint8_t, kMaxPacketLength> reply;
    const size_t reply_length = static_cast<size_t>(reply_bytes);
    reply[OFS_TYPE] = PKT_SERVER_TICS;
    reply[SERVER_TICS_COUNT] = 1;

    std::array<sockaddr_in, kMaxClients> peers{};
    std::array<bool, kMaxClients> heard{};
    int known = 0, heard_count = 0;
    const int wanted = static_cast<int>(clients);
    uint32_t round = 0;
    // Counts a datagram from `from`; true when every client has been heard.
    auto take = [&](const sockaddr_in& from) {
        int who = 0;
        while (who < known && !SameAddress(peers[static_cast<size_t>(who)], from)) ++who;
        if (who == known) {
            if (known == wanted) return false;  // a stranger beyond the clients
            peers[static_cast<size_t>(known++)] = from;
        }
        if (heard[static_cast<size_t>(who)]) return false;
        heard[static_cast<size_t>(who)] = true;
        return ++heard_count == wanted;
    };
    // One reply to every client; the round starts again.
    std::array<mmsghdr, kMaxClients> out{};
    iovec reply_part{reply.data(), reply_length};
    auto answer = [&] {
        PutI32(reply, OFS_TIC, static_cast<int32_t>(round++));
        for (int c = 0; c < wanted; ++c) {
            sockaddr_in& to = peers[static_cast<size_t>(c)];
            if (batched) {
                out[static_cast<size_t>(c)] = {};
                out[static_cast<size_t>(c)].msg_hdr.msg_name = &to;
                out[static_cast<size_t>(c)].msg_hdr.msg_namelen = sizeof to;
                out[static_cast<size_t>(c)].msg_hdr.msg_iov = &reply_part;
                out[static_cast<size_t>(c)].msg_hdr.msg_iovlen = 1;
            } else {
                sendto(fd, reply.data(), reply_length, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
            }
            heard[static_cast<size_t>(c)] = false;
        }
        if (batched) sendmmsg(fd, out.data(), static_cast<unsigned>(wanted), 0);
        heard_count = 0;
    };

    constexpr size_t kBatch = 64;
    constexpr size_t kBatchBytes = 4096;  // what the bench clients send fits
    static std::array<std::array<uint8_t, kBatchBytes>, kBatch> batch_data;
    std::array<sockaddr_in, kBatch> batch_from{};
    std::array<iovec, kBatch> batch_parts{};
    std::array<mmsghdr, kBatch> batch{};
    for (uint64_t reads = 0; reads < (uint64_t{1} << 40); ++reads) {
        if (!batched) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t n = recvfrom(fd, datagram.data(), datagram.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 0) {
                if (errno == EINTR) continue;
                return 0;  // idle for five minutes
            }
            if (take(from)) answer();
            continue;
        }
        for (size_t i = 0; i < kBatch; ++i) {
            batch_parts[i] = {batch_data[i].data(), kBatchBytes};
            batch[i] = {};
            batch[i].msg_hdr.msg_name = &batch_from[i];
            batch[i].msg_hdr.msg_namelen = sizeof batch_from[i];
            batch[i].msg_hdr.msg_iov = &batch_parts[i];
            batch[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, batch.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        for (int i = 0; i < n; ++i)
            if (take(batch_from[static_cast<size_t>(i)])) answer();
    }
    return 0;
}
