// The UDP endpoint over SDL2_net. The library opens the socket, binds
// channels and sends; the wait and the reads go straight to the socket's
// descriptor, found once when it opens. The wait reads what has arrived in
// one call (recvmmsg) and the drain hands it out a datagram at a time, so a
// pass costs one system call for its reads instead of a select for the wait
// and a select and a read for every datagram. And the socket may sit on any
// descriptor: select can only watch those below FD_SETSIZE, so a server
// started by a parent that leaked a thousand descriptors would abort in its
// first wait.
#include <SDL.h>
#include <SDL_net.h>
#include <dirent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"

static_assert(kMaxChannels == SDLNET_MAX_UDPCHANNELS);

namespace {

UDPsocket net_socket = nullptr;
UDPpacket* net_packet = nullptr;
int net_fd = -1;  // the socket's descriptor, found when it opens
// The address bound to each channel, as the library holds it: it is told
// every bind and unbind, so a datagram's channel is found without asking it.
std::array<bool, kMaxChannels> channel_bound{};
std::array<PeerAddress, kMaxChannels> channel_address{};
bool net_started = false;
int next_channel = 0;
int last_sender_channel = -1;
IPaddress last_sender_address{};
uint64_t bad_checksums = 0;

// Whether descriptor fd is a datagram socket bound to `port` (network order).
bool IsSocketOnPort(int fd, uint16_t port) {
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM)
        return false;
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
    return local.sin_family == AF_INET && local.sin_port == port;
}

// The library keeps the socket's descriptor to itself: it is the datagram
// socket bound to the socket's port, the only one this process has at start-up.
// Looked up among the open descriptors; -1 when none matches.
int FindSocketDescriptor() {
    IPaddress* local = SDLNet_UDP_GetPeerAddress(net_socket, -1);
    if (local == nullptr) return -1;
    uint16_t port = local->port;
    if (DIR* dir = opendir("/proc/self/fd")) {
        int found = -1;
        int listing = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long fd = strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == listing) continue;
            if (IsSocketOnPort(static_cast<int>(fd), port)) {
                found = static_cast<int>(fd);
                break;
            }
        }
        closedir(dir);
        return found;
    }
    rlimit limit{};  // no /proc: try every descriptor the process may hold
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t most = std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20);
    for (rlim_t fd = 0; fd < most; ++fd)
        if (IsSocketOnPort(static_cast<int>(fd), port)) return static_cast<int>(fd);
    return -1;
}

// Once the socket is open: its descriptor, which every wait and read uses.
bool SocketOpened() {
    net_fd = FindSocketDescriptor();
    if (net_fd < 0) I_Fatal("I_InitSockets: cannot find the UDP socket's descriptor\n");
    return true;
}

// The channel `address` is bound to, -1 for none. The library matches from
// the highest channel down; each channel holds one address, and none past
// next_channel has ever been bound.
int ChannelOf(const PeerAddress& address) {
    for (int channel = std::min(next_channel, kMaxChannels) - 1; channel >= 0; --channel) {
        const PeerAddress& bound = channel_address[static_cast<size_t>(channel)];
        if (channel_bound[static_cast<size_t>(channel)] && bound == address) return channel;
    }
    return -1;
}

int Bind(int channel, const PeerAddress& address) {
    IPaddress ip{};
    ip.host = htonl(IPv4Of(address));
    ip.port = htons(address.port);
    int bound = SDLNet_UDP_Bind(net_socket, channel, &ip);
    if (bound >= 0 && bound < kMaxChannels) {
        channel_bound[static_cast<size_t>(bound)] = true;
        channel_address[static_cast<size_t>(bound)] = address;
    }
    return bound;
}

// Datagrams are taken from the socket a batch at a time and handed out one
// by one. The wait itself reads the first batch: one system call a pass when
// the datagrams of a pass arrive together.
constexpr int kBatchLength = 8;

struct ReceiveBatch {
    std::array<std::array<uint8_t, kMaxPacketLength>, kBatchLength> data;
    std::array<sockaddr_in, kBatchLength> from;
    std::array<iovec, kBatchLength> parts;
    std::array<mmsghdr, kBatchLength> headers;
    int count = 0;                // datagrams in it
    int next = 0;                 // the next one handed out
    bool emptied_socket = false;  // the read that filled it left the socket empty
    int timeout_ms = -1;          // the socket's receive timeout as last set
};
ReceiveBatch batch;

// Reads what is waiting, up to a batch; errno tells why nothing came.
void FillBatch(int flags) {
    for (size_t i = 0; i < kBatchLength; ++i) {
        batch.parts[i] = {batch.data[i].data(), kMaxPacketLength};
        batch.headers[i] = {};
        batch.headers[i].msg_hdr.msg_name = &batch.from[i];
        batch.headers[i].msg_hdr.msg_namelen = sizeof batch.from[i];
        batch.headers[i].msg_hdr.msg_iov = &batch.parts[i];
        batch.headers[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(net_fd, batch.headers.data(), kBatchLength, flags, nullptr);
    batch.count = std::max(got, 0);
    batch.next = 0;
    batch.emptied_socket = got < kBatchLength;
}

// Hands out the next datagram of the batch, reading a new batch when it is
// used up, unless the read that filled it found nothing more: then the
// drain is over, and the next wait reads again.
size_t ReceiveFromDescriptor(std::span<uint8_t> buffer) {
    if (batch.next == batch.count) {
        if (batch.emptied_socket && batch.count > 0) {
            batch.count = batch.next = 0;
            return 0;
        }
        FillBatch(MSG_DONTWAIT);
        if (batch.count == 0) return 0;  // none waiting; the last sender stays as it was
    }
    size_t i = static_cast<size_t>(batch.next++);
    const sockaddr_in& from = batch.from[i];
    last_sender_address.host = from.sin_addr.s_addr;
    last_sender_address.port = from.sin_port;
    last_sender_channel = ChannelOf(I_LastSenderAddress());
    size_t n = std::min<size_t>(buffer.size(), batch.headers[i].msg_len);
    std::memcpy(buffer.data(), batch.data[i].data(), n);
    return n;
}

// Blocks until a datagram is waiting or the time has passed, reading the
// first batch on the way. An interrupted wait, or one the socket's timeout
// (counted in clock ticks) ended early, goes on for the time left.
void AwaitOnDescriptor(uint32_t milliseconds) {
    if (batch.next < batch.count) return;  // left from the last pass
    if (milliseconds == 0) {
        FillBatch(MSG_DONTWAIT);
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (int tries = 0; tries < 1000000; ++tries) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        int timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        if (timeout != batch.timeout_ms) {
            timeval tv{timeout / 1000, static_cast<suseconds_t>(timeout % 1000) * 1000};
            setsockopt(net_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            batch.timeout_ms = timeout;
        }
        // Blocks for the first datagram (or the timeout), then takes what
        // else is already waiting without blocking.
        FillBatch(MSG_WAITFORONE);
        if (batch.count > 0) return;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

}  // namespace

void I_StartNetwork() {
    if (SDLNet_Init() != 0) I_Fatal("I_StartNetwork: SDLNet_Init failed: %s\n", SDLNet_GetError());
    net_started = true;
    atexit(I_StopNetwork);
    net_packet = SDLNet_AllocPacket(static_cast<int>(kMaxPacketLength));
    if (net_packet == nullptr)
        I_Fatal("I_StartNetwork: SDLNet_AllocPacket failed: %s\n", SDLNet_GetError());
}

bool I_InitSockets(uint16_t port) {
    if (port != 0) {
        net_socket = SDLNet_UDP_Open(port);
        return net_socket != nullptr && SocketOpened();
    }
    // Try every 16-bit port once, from 1024 upwards; 0 asks for any free one.
    uint16_t candidate = 1024;
    for (int tries = 0; tries < 65536; ++tries, ++candidate) {
        net_socket = SDLNet_UDP_Open(candidate);
        if (net_socket != nullptr) return SocketOpened();
    }
    return false;
}

int I_BindPeer(const PeerAddress& address, uint32_t busy_channels) {
    if (next_channel < kMaxChannels) return Bind(next_channel++, address);
    for (int channel = 0; channel < kMaxChannels; ++channel) {
        if (busy_channels & (1u << channel)) continue;
        SDLNet_UDP_Unbind(net_socket, channel);
        channel_bound[static_cast<size_t>(channel)] = false;
        return Bind(channel, address);
    }
    return -1;
}

void I_SendToChannel(std::span<uint8_t> bytes, int channel) {
    if (net_packet == nullptr || bytes.empty() || bytes.size() > kMaxPacketLength) return;
    bytes[0] = PacketChecksum(bytes);
    std::memcpy(net_packet->data, bytes.data(), bytes.size());
    net_packet->len = static_cast<int>(bytes.size());
    if (channel < 0) net_packet->address = last_sender_address;
    SDLNet_UDP_Send(net_socket, channel, net_packet);
}

size_t I_ReceivePacket(std::span<uint8_t> buffer) {
    size_t n = ReceiveFromDescriptor(buffer);
    if (n == 0) return 0;
    uint8_t received = buffer[0];
    buffer[0] = 0;
    if (PacketChecksum(buffer.first(n)) == received) return n;
    ++bad_checksums;
    return 0;
}

uint64_t I_BadChecksumCount() { return bad_checksums; }

int I_LastSenderChannel() { return last_sender_channel; }

PeerAddress I_LastSenderAddress() {
    return IPv4Peer(ntohl(last_sender_address.host), ntohs(last_sender_address.port));
}

uint16_t I_LocalPort() {
    IPaddress* local = SDLNet_UDP_GetPeerAddress(net_socket, -1);
    return local ? SDLNet_Read16(&local->port) : 0;
}

void I_AwaitPacket(uint32_t milliseconds) { AwaitOnDescriptor(milliseconds); }

void I_SleepMicroseconds(uint32_t us) { SDL_Delay(us / 1000); }

void I_StopNetwork() {
    if (net_packet != nullptr) SDLNet_FreePacket(net_packet);
    net_packet = nullptr;
    if (net_started) SDLNet_Quit();
    net_started = false;
}
