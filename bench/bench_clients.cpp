#include "bench/bench_clients.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "client/packets.h"
#include "client/stats.h"
#include "net/protocol.h"

size_t ServerTicsBytes(int players, int extra_tics) {
    return SERVER_TICS_GROUPS + static_cast<size_t>(extra_tics + 1) *
                                    (1 + static_cast<size_t>(players) * kServerTicsEntryLength);
}

std::vector<std::string> FloorArgs(int players, int extra_tics, bool batched) {
    return {"-n", std::to_string(players),
            "-s", std::to_string(ServerTicsBytes(players, extra_tics)),
            "-b", batched ? "1" : "0"};
}

namespace {

void Prepare(BenchGame& game, int port, int players, bool floor) {
    game.floor = floor;
    game.port = port;
    game.players = players;
    game.received_up_to.assign(static_cast<size_t>(players), 0);
    game.fell_behind.assign(static_cast<size_t>(players), false);
    game.next_tic = 0;
    game.to = sockaddr_in{};
    game.to.sin_family = AF_INET;
    game.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    game.to.sin_port = htons(static_cast<uint16_t>(port));
}

void SendBytes(const BenchGame& game, int c, const Bytes& packet) {
    sendto(game.fds[static_cast<size_t>(c)], packet.data(), packet.size(), 0,
           reinterpret_cast<const sockaddr*>(&game.to), sizeof game.to);
}

void SendTicsFrom(BenchGame& game, int c, int32_t from) {
    int32_t end = std::min(game.next_tic, from + 255);
    std::vector<TicCommand> commands;
    uint8_t slot = game.slots[static_cast<size_t>(c)];
    for (int32_t t = from; t < end; ++t) commands.push_back(CommandFor(slot, t));
    Bytes packet = ClientTicsPacket(from, slot, commands);
    SendBytes(game, c, packet);
}

}  // namespace

bool StartFloorGame(BenchGame& game, int port, int players) {
    Prepare(game, port, players, true);
    for (int c = 0; c < players; ++c) {
        game.sockets.push_back(std::make_unique<TestClient>(port));
        game.fds.push_back(game.sockets.back()->fd());
        game.slots.push_back(static_cast<uint8_t>(c));
    }
    return true;
}

bool StartServerGames(std::vector<BenchGame*>& games, int players,
                      std::chrono::milliseconds timeout) {
    std::vector<SimClient*> all;
    for (BenchGame* game : games) {
        Prepare(*game, game->port, players, false);
        for (int c = 0; c < players; ++c) {
            // Lead 0: it joins and starts, then makes no tics of its own.
            game->starters.push_back(
                std::make_unique<SimClient>(SimClientConfig{.server_port = game->port, .lead = 0}));
            all.push_back(game->starters.back().get());
        }
    }
    auto started = [&] {
        return std::all_of(all.begin(), all.end(), [](const SimClient* c) { return c->started(); });
    };
    if (!RunSimClients(all, started, timeout)) return false;
    for (BenchGame* game : games) {
        for (const std::unique_ptr<SimClient>& c : game->starters) {
            game->fds.push_back(c->fd());
            game->slots.push_back(static_cast<uint8_t>(c->slot()));
        }
    }
    return true;
}

BenchClock::time_point SendNextTic(BenchGame& game) {
    int32_t tic = game.next_tic++;
    for (int c = 0; c < game.players; ++c) {
        int32_t from = game.received_up_to[static_cast<size_t>(c)];
        if (from < tic) {
            ++game.late_tics;
            game.fell_behind[static_cast<size_t>(c)] = true;
        }
        // A floor round takes one datagram per client: only the new tic.
        SendTicsFrom(game, c, game.floor ? tic : std::max(from, tic - 254));
    }
    BenchClock::time_point sent = BenchClock::now();
    game.last_send[static_cast<size_t>(tic) % BenchGame::kRing] = sent;
    return sent;
}

void ReadClient(BenchGame& game, int c, std::vector<float>& delays) {
    std::array<uint8_t, kMaxPacketLength> buffer;
    int fd = game.fds[static_cast<size_t>(c)];
    int32_t& have = game.received_up_to[static_cast<size_t>(c)];
    for (int i = 0; i < 1000; ++i) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) return;
        BenchClock::time_point now = BenchClock::now();
        size_t length = static_cast<size_t>(n);
        if (length <= SERVER_TICS_COUNT) continue;
        uint8_t type = buffer[OFS_TYPE];
        int32_t tic = GetI32(buffer, OFS_TIC);
        if (type == PKT_RESEND && !game.floor) {
            ++game.resends;
            if (tic >= 0 && tic < game.next_tic) SendTicsFrom(game, c, tic);
            continue;
        }
        if (type != PKT_SERVER_TICS) continue;  // the second start signal, a back-off
        int64_t end = int64_t{tic} + buffer[SERVER_TICS_COUNT];
        if (tic > have) {
            if (!game.floor) {
                ++game.resends;
                Bytes ask = ResendPacket(have, game.slots[static_cast<size_t>(c)]);
                SendBytes(game, c, ask);
            }
            continue;
        }
        end = std::min<int64_t>(end, game.next_tic);
        for (int64_t t = have; t < end; ++t) {
            auto waited = now - game.last_send[static_cast<size_t>(t) % BenchGame::kRing];
            delays.push_back(std::chrono::duration<float, std::micro>(waited).count());
        }
        if (end > have) have = static_cast<int32_t>(end);
    }
}

bool AllHave(const BenchGame& game, int32_t tic) {
    return std::all_of(game.received_up_to.begin(), game.received_up_to.end(),
                       [tic](int32_t have) { return have > tic; });
}

bool AwaitTic(BenchGame& game, int32_t tic, std::vector<pollfd>& fds, std::vector<float>& delays) {
    fds.resize(game.fds.size());
    for (int waits = 0; !AllHave(game, tic); ++waits) {
        for (size_t c = 0; c < fds.size(); ++c) fds[c] = {game.fds[c], POLLIN, 0};
        if (waits > 1000 || poll(fds.data(), fds.size(), 2000) <= 0) return false;
        for (size_t c = 0; c < fds.size(); ++c)
            if (fds[c].revents & POLLIN) ReadClient(game, static_cast<int>(c), delays);
    }
    return true;
}

Spread SpreadOf(std::vector<float>& sample) {
    Spread s;
    s.count = sample.size();
    if (sample.empty()) return s;
    std::sort(sample.begin(), sample.end());
    s.median = Percentile(sample, 0.5);
    s.p99 = Percentile(sample, 0.99);
    s.p999 = Percentile(sample, 0.999);
    s.max = sample.back();
    return s;
}
