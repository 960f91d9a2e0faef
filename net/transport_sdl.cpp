// The UDP endpoint over SDL2_net. The library opens the socket, binds
// channels and sends; the wait and the reads go straight to the socket's
// descriptor, found once when it opens. That saves the library's readiness
// check (a select) before every read, and the socket may sit on any
// descriptor: select can only watch those below FD_SETSIZE, and a server
// started by a parent that leaked a thousand descriptors would abort in its
// first wait. Only when the descriptor cannot be found do the library's own
// wait and read serve.
#include <SDL.h>
#include <SDL_net.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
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
SDLNet_SocketSet net_wait_set = nullptr;  // the socket alone, for the library's wait
int net_fd = -1;  // the socket's descriptor, -1 when it could not be found
// The address bound to each channel, as the library holds it: it is told
// every bind and unbind, so a datagram's channel is found without asking it.
std::array<bool, kMaxChannels> channel_bound{};
std::array<PeerAddress, kMaxChannels> channel_address{};
bool net_started = false;
int next_channel = 0;
int last_sender_channel = -1;
IPaddress last_sender_address{};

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

// Once the socket is open: its descriptor, and the library's wait set for
// when there is none (made once, not on every wait).
bool SocketOpened() {
    net_fd = FindSocketDescriptor();
    if (net_wait_set != nullptr) SDLNet_FreeSocketSet(net_wait_set);
    net_wait_set = SDLNet_AllocSocketSet(1);
    if (net_wait_set == nullptr)
        I_Fatal("I_InitSockets: SDLNet_AllocSocketSet failed: %s\n", SDLNet_GetError());
    SDLNet_UDP_AddSocket(net_wait_set, net_socket);
    return true;
}

// The channel `address` is bound to, -1 for none. The library matches from
// the highest channel down; each channel holds one address, and none past
// next_channel has ever been bound.
int ChannelOf(const PeerAddress& address) {
    for (int channel = std::min(next_channel, kMaxChannels) - 1; channel >= 0; --channel) {
        const PeerAddress& bound = channel_address[static_cast<size_t>(channel)];
        if (channel_bound[static_cast<size_t>(channel)] && bound.host == address.host &&
            bound.port == address.port)
            return channel;
    }
    return -1;
}

int Bind(int channel, const PeerAddress& address) {
    IPaddress ip{};
    ip.host = address.host;
    ip.port = address.port;
    int bound = SDLNet_UDP_Bind(net_socket, channel, &ip);
    if (bound >= 0 && bound < kMaxChannels) {
        channel_bound[static_cast<size_t>(bound)] = true;
        channel_address[static_cast<size_t>(bound)] = address;
    }
    return bound;
}

// Takes one datagram straight from the socket, without the library's check
// for readiness before every read: one system call per datagram.
size_t ReceiveFromDescriptor(std::span<uint8_t> buffer) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    size_t room = std::min(buffer.size(), kMaxPacketLength);
    ssize_t got = recvfrom(net_fd, buffer.data(), room, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) return 0;  // none waiting; the last sender stays as it was
    last_sender_address.host = from.sin_addr.s_addr;
    last_sender_address.port = from.sin_port;
    last_sender_channel = ChannelOf({from.sin_addr.s_addr, from.sin_port});
    return static_cast<size_t>(got);
}

// Blocks on the descriptor itself; an interrupted wait goes on for the time
// that is left.
void AwaitOnDescriptor(uint32_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (int tries = 0; tries < 1000000; ++tries) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{net_fd, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
        if (ready >= 0 || errno != EINTR) return;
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
    size_t n = 0;
    if (net_fd >= 0) {
        n = ReceiveFromDescriptor(buffer);
    } else {
        int got = SDLNet_UDP_Recv(net_socket, net_packet);
        last_sender_channel = net_packet->channel;
        last_sender_address = net_packet->address;
        if (got <= 0 || net_packet->len <= 0) return 0;
        n = std::min(buffer.size(), static_cast<size_t>(net_packet->len));
        std::memcpy(buffer.data(), net_packet->data, n);
    }
    if (n == 0) return 0;
    uint8_t received = buffer[0];
    buffer[0] = 0;
    return PacketChecksum(buffer.first(n)) == received ? n : 0;
}

int I_LastSenderChannel() { return last_sender_channel; }

PeerAddress I_LastSenderAddress() { return {last_sender_address.host, last_sender_address.port}; }

uint16_t I_LocalPort() {
    IPaddress* local = SDLNet_UDP_GetPeerAddress(net_socket, -1);
    return local ? SDLNet_Read16(&local->port) : 0;
}

void I_AwaitPacket(uint32_t milliseconds) {
    if (net_fd >= 0) AwaitOnDescriptor(milliseconds);
    else if (net_wait_set != nullptr) SDLNet_CheckSockets(net_wait_set, milliseconds);
}

void I_SleepMicroseconds(uint32_t us) { SDL_Delay(us / 1000); }

void I_StopNetwork() {
    if (net_wait_set != nullptr) SDLNet_FreeSocketSet(net_wait_set);
    net_wait_set = nullptr;
    if (net_packet != nullptr) SDLNet_FreePacket(net_packet);
    net_packet = nullptr;
    if (net_started) SDLNet_Quit();
    net_started = false;
}
