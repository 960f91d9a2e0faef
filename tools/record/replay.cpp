// Serving a recorded game: the lobby and handshake of the server, then every
// recorded tic, quit and misc packet in the order and at the pace (or a
// multiple of it) they were relayed. What a client sends during the game
// changes nothing but keeps it in: its resend requests rewind what it is
// sent, as the server would, and its tics pace a replay run as fast as the
// clients take it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>

#include "net/clock.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "tools/record/record_tool.h"

namespace {

enum class Stage { kFree, kJoined, kReady, kConfirmed };

struct Viewer {
    Stage stage = Stage::kFree;
    int channel = -1;
    int32_t next_to_send = 0;
    int64_t delivered = 0;  // the client's own next tic, from its PKT_CLIENT_TICS
};

struct Replay {
    const LoadedRecord& record;
    const ReplayOptions& options;
    std::array<Viewer, kMaxSlots> viewers{};
    bool in_game = false;
    uint64_t start_ms = 0;  // when the replayed game began
    size_t next_item = 0;   // in record.order
    int32_t released = 0;   // tics below it may be sent
    int slots = 0;          // the recorded game's slots
    std::array<uint8_t, kMaxPacketLength> buffer{};
};

int CountAt(const Replay& replay, Stage stage) {
    int n = 0;
    for (const Viewer& v : replay.viewers) n += v.stage == stage;
    return n;
}

uint32_t BusyChannels(const Replay& replay) {
    uint32_t busy = 0;
    for (const Viewer& v : replay.viewers)
        if (v.stage != Stage::kFree && v.channel >= 0 && v.channel < kMaxChannels)
            busy |= 1u << v.channel;
    return busy;
}

int ViewerOfSender(const Replay& replay, const Sender& from) {
    int channel = from.channel;
    if (channel == -1) return -1;
    for (int s = 0; s < kMaxSlots; ++s)
        if (replay.viewers[s].stage != Stage::kFree && replay.viewers[s].channel == channel)
            return s;
    return -1;
}

void SendTo(Replay& replay, std::span<const uint8_t> packet, int channel) {
    std::copy(packet.begin(), packet.end(), replay.buffer.begin());
    I_SendToChannel(std::span(replay.buffer).first(packet.size()), channel);
}

void Broadcast(Replay& replay, std::span<const uint8_t> packet) {
    for (const Viewer& v : replay.viewers)
        if (v.stage != Stage::kFree) SendTo(replay, packet, v.channel);
}

// The recorded setup as slot s is sent it, twice, 10 ms apart.
void SendSetup(Replay& replay, int s) {
    std::span<const uint8_t> setup = replay.record.header.setup;
    std::array<uint8_t, kMaxPacketLength> packet{};
    PutHeader(packet, PKT_SETUP, 0);
    std::copy(setup.begin(), setup.end(), packet.begin() + SETUP_RECORD);
    PutU8(packet, SETUP_RECORD + SR_YOUR_PLAYER, static_cast<uint8_t>(s));
    size_t length = SETUP_RECORD + setup.size();
    for (int i = 0; i < 2; ++i) {
        SendTo(replay, std::span(packet).first(length), replay.viewers[s].channel);
        if (i == 0) I_SleepMicroseconds(10000);
    }
}

void HandleLobby(Replay& replay, std::span<const uint8_t> packet, const Sender& from) {
    uint8_t type = packet[OFS_TYPE];
    int held = ViewerOfSender(replay, from);
    if (type == PKT_JOIN && packet.size() >= kJoinLength) {
        if (held != -1) {
            SendSetup(replay, held);
            return;
        }
        int requested = GetI16(packet, JOIN_SLOT);
        int s = -1;
        if (requested >= 0 && requested < replay.slots &&
            replay.viewers[requested].stage == Stage::kFree)
            s = requested;
        for (int i = 0; i < replay.slots && s == -1; ++i)
            if (replay.viewers[i].stage == Stage::kFree) s = i;
        if (s == -1) return;  // full
        int channel = from.channel;
        if (channel == -1) channel = I_BindPeer(from.address, BusyChannels(replay));
        if (channel == -1) return;
        replay.viewers[s] = Viewer{.stage = Stage::kJoined, .channel = channel};
        std::printf("Join as player %d\n", s);
        SendSetup(replay, s);
    } else if (type == PKT_GO && packet.size() >= kGoLength && held != -1 &&
               GetU8(packet, GO_SLOT) == held) {
        Viewer& v = replay.viewers[held];
        // The first PKT_GO says ready; one more once all are ready confirms.
        if (v.stage == Stage::kJoined) v.stage = Stage::kReady;
        else if (v.stage == Stage::kReady && CountAt(replay, Stage::kJoined) == 0 &&
                 CountAt(replay, Stage::kReady) + CountAt(replay, Stage::kConfirmed) >=
                     replay.options.clients)
            v.stage = Stage::kConfirmed;
    }
}

void HandleGame(Replay& replay, std::span<const uint8_t> packet, const Sender& from) {
    int held = ViewerOfSender(replay, from);
    if (held == -1) return;
    Viewer& v = replay.viewers[held];
    uint8_t type = packet[OFS_TYPE];
    if (type == PKT_CLIENT_TICS && packet.size() >= CLIENT_TICS_COMMANDS) {
        v.delivered = std::max<int64_t>(v.delivered, int64_t{GetI32(packet, OFS_TIC)} +
                                                         GetU8(packet, CLIENT_TICS_COUNT));
    } else if (type == PKT_RESEND && packet.size() >= kResendLength) {
        v.next_to_send = std::clamp<int32_t>(GetI32(packet, OFS_TIC), 0, replay.released);
    }
}

// When item i falls due, on the I_Milliseconds clock.
uint64_t DueAt(const Replay& replay, const LoadedRecord::Item& item) {
    const LoadedRecord& r = replay.record;
    uint32_t ms = 0;
    switch (item.type) {
        case BLK_TICS: ms = r.tics[item.index].ms; break;
        case BLK_QUIT: ms = r.quits[item.index].ms; break;
        case BLK_MISC: ms = r.misc[item.index].ms; break;
        default: return 0;
    }
    double after = ms >= r.start.ms ? ms - r.start.ms : 0;
    return replay.start_ms + static_cast<uint64_t>(after / replay.options.speed);
}

// As fast as the clients take it: a packet's worth beyond the slowest one's
// own tics.
bool ClientsTakeMore(const Replay& replay, int32_t tic) {
    int64_t slowest = INT64_MAX;
    for (const Viewer& v : replay.viewers)
        if (v.stage != Stage::kFree) slowest = std::min(slowest, v.delivered);
    return slowest == INT64_MAX || tic < slowest + kMaxTicsPerPacket;
}

// Releases every item due by `now`; returns when the next one is due
// (UINT64_MAX when none is left or it waits for the clients).
uint64_t ReleaseDue(Replay& replay, uint64_t now) {
    const LoadedRecord& r = replay.record;
    while (replay.next_item < r.order.size()) {
        const LoadedRecord::Item& item = r.order[replay.next_item];
        if (item.type != BLK_TICS && item.type != BLK_QUIT && item.type != BLK_MISC) {
            ++replay.next_item;
            continue;
        }
        if (replay.options.speed > 0) {
            uint64_t due = DueAt(replay, item);
            if (due > now) return due;
        } else if (item.type == BLK_TICS && !ClientsTakeMore(replay, r.tics[item.index].tic)) {
            return UINT64_MAX;
        }
        if (item.type == BLK_TICS) replay.released = r.tics[item.index].tic + 1;
        else if (item.type == BLK_QUIT && !r.quits[item.index].packet.empty())
            Broadcast(replay, r.quits[item.index].packet);
        else if (item.type == BLK_MISC) Broadcast(replay, r.misc[item.index].packet);
        ++replay.next_item;
    }
    return UINT64_MAX;
}

// One PKT_SERVER_TICS to each client that has tics to come, as the server
// builds it: from its next tic less the extra tics, at most a packet's worth.
void SendTics(Replay& replay) {
    const LoadedRecord& r = replay.record;
    int extra = r.header.extra_tics;
    for (Viewer& v : replay.viewers) {
        if (v.stage == Stage::kFree || v.next_to_send >= replay.released) continue;
        int32_t start = std::max(0, v.next_to_send - extra);
        int32_t count = std::min<int32_t>(replay.released - start, kMaxTicsPerPacket);
        std::span<uint8_t> packet(replay.buffer);
        PutHeader(packet, PKT_SERVER_TICS, start);
        PutU8(packet, SERVER_TICS_COUNT, static_cast<uint8_t>(count));
        size_t at = SERVER_TICS_GROUPS;
        for (int32_t t = start; t < start + count; ++t) {
            const TicEvent& tic = r.tics[static_cast<size_t>(t)];
            size_t count_at = at++;
            uint8_t k = 0;
            for (int s = 0; s < kMaxSlots; ++s) {
                if (((tic.mask >> s) & 1) == 0) continue;
                PutU8(packet, at, static_cast<uint8_t>(s));
                const TicCommand& command = tic.commands[static_cast<size_t>(s)];
                std::copy(command.begin(), command.end(),
                          packet.begin() + static_cast<long>(at) + 1);
                at += kServerTicsEntryLength;
                ++k;
            }
            PutU8(packet, count_at, k);
        }
        v.next_to_send = start + count;
        I_SendToChannel(packet.first(at), v.channel);
    }
}

bool AllSent(const Replay& replay) {
    if (replay.next_item < replay.record.order.size()) return false;
    for (const Viewer& v : replay.viewers)
        if (v.stage != Stage::kFree && v.next_to_send < replay.released) return false;
    return true;
}

void BeginGame(Replay& replay) {
    replay.in_game = true;
    for (Viewer& v : replay.viewers)
        if (v.stage != Stage::kFree) v.stage = Stage::kConfirmed;
    std::array<uint8_t, kHeaderLength> go{};
    for (int i = 0; i < 2; ++i) {
        PutHeader(go, PKT_GO, 0);
        Broadcast(replay, go);
        I_SleepMicroseconds(10000);
    }
    replay.start_ms = I_Milliseconds();
    std::printf("Replay begins: %zu tics\n", replay.record.tics.size());
    std::fflush(stdout);
}

}  // namespace

int ReplayRecord(const LoadedRecord& record, const ReplayOptions& options) {
    if (!record.has_header || !record.started) {
        std::fprintf(stderr, "lumdra_record: the record holds no game to replay\n");
        return kToolReplayFailed;
    }
    // The tics are sent by number from the record's list: they must be
    // every tic from 0 on, once, in order, as verify checks.
    for (size_t i = 0; i < record.tics.size(); ++i) {
        if (record.tics[i].tic != static_cast<int64_t>(i)) {
            std::fprintf(stderr,
                         "lumdra_record: tic %" PRId32
                         " where tic %zu was due; the record cannot be replayed\n",
                         record.tics[i].tic, i);
            return kToolReplayFailed;
        }
    }
    Replay replay{record, options};
    replay.slots = std::clamp<int>(record.header.players, 1, kMaxSlots);
    if (options.clients > replay.slots) {
        std::fprintf(stderr,
                     "lumdra_record: the recorded game has %d slots, fewer than --clients %d\n",
                     replay.slots, options.clients);
        return kToolUsage;
    }
    if (!I_StartNetwork() || !I_InitSockets(options.port, options.bind.value_or(IPv4Peer(0, 0)))) {
        std::fprintf(stderr, "lumdra_record: cannot open UDP port %u\n", options.port);
        return kToolReplayFailed;
    }
    std::printf("Replaying on port %u, waiting for %d client%s\n", I_LocalPort(), options.clients,
                options.clients == 1 ? "" : "s");
    std::fflush(stdout);

    uint64_t ends_at = UINT64_MAX;  // after the last tic and the linger
    for (;;) {
        uint64_t now = I_Milliseconds();
        uint64_t next = replay.in_game ? ReleaseDue(replay, now) : UINT64_MAX;
        if (replay.in_game) {
            SendTics(replay);
            if (ends_at == UINT64_MAX && AllSent(replay)) ends_at = now + options.linger_ms;
            if (now >= ends_at) break;
        }
        uint64_t wake = std::min(next, ends_at);
        uint64_t wait = wake == UINT64_MAX ? 100 : (wake > now ? wake - now : 0);
        // In a fast replay new tics follow the clients' datagrams.
        if (replay.in_game && options.speed == 0) wait = std::min<uint64_t>(wait, 10);
        I_AwaitPacket(static_cast<uint32_t>(std::min<uint64_t>(wait, 100)));
        Sender from;
        while (size_t n = I_ReceivePacket(replay.buffer, from)) {
            if (n <= OFS_TYPE) continue;
            std::array<uint8_t, kMaxPacketLength> packet;
            std::copy_n(replay.buffer.begin(), n, packet.begin());
            std::span<const uint8_t> received(packet.data(), n);
            if (replay.in_game) HandleGame(replay, received, from);
            else HandleLobby(replay, received, from);
        }
        if (!replay.in_game && CountAt(replay, Stage::kConfirmed) >= options.clients &&
            CountAt(replay, Stage::kJoined) + CountAt(replay, Stage::kReady) == 0)
            BeginGame(replay);
    }
    std::array<uint8_t, kHeaderLength> shutdown{};
    PutHeader(shutdown, PKT_SHUTDOWN, 0);
    Broadcast(replay, shutdown);
    std::printf("Replay over: %" PRId32 " tics sent\n", replay.released);
    return kToolOk;
}
