#include "tools/agones/lifecycle.h"

#include <algorithm>

namespace {

int64_t Deadline(int64_t since_ms, int seconds) {
    return (since_ms < 0 || seconds <= 0) ? -1 : since_ms + static_cast<int64_t>(seconds) * 1000;
}

int64_t Earliest(int64_t a, int64_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

int64_t NoShowDeadline(const Lifecycle& life, int no_show_seconds) {
    if (!life.allocated || life.game_started) return -1;
    return Deadline(life.empty_since_ms, no_show_seconds);
}

// A Ready GameServer whose visitors all left is no lobby; it takes players
// again, and a later join goes on counting from the first.
int64_t LobbyDeadline(const Lifecycle& life, int lobby_seconds) {
    if (life.game_started || (!life.allocated && life.players == 0)) return -1;
    return Deadline(life.lobby_since_ms, lobby_seconds);
}

}  // namespace

void NoteAllocated(Lifecycle& life, int64_t now_ms) {
    if (life.allocated) return;
    life.allocated = true;
    if (life.lobby_since_ms < 0) life.lobby_since_ms = now_ms;
    if (life.players == 0) life.empty_since_ms = now_ms;
}

void NotePlayers(Lifecycle& life, int players, bool game_started, int64_t now_ms) {
    if (players > 0 && life.lobby_since_ms < 0) life.lobby_since_ms = now_ms;
    if (players > 0) {
        life.empty_since_ms = -1;
    } else if (life.players > 0 || (life.allocated && life.empty_since_ms < 0)) {
        life.empty_since_ms = now_ms;
    }
    life.players = players;
    life.game_started = life.game_started || game_started;
}

Limit ExpiredLimit(const Lifecycle& life, int no_show_seconds, int lobby_seconds, int64_t now_ms) {
    int64_t no_show = NoShowDeadline(life, no_show_seconds);
    if (no_show >= 0 && now_ms >= no_show) return Limit::kNoShow;
    int64_t lobby = LobbyDeadline(life, lobby_seconds);
    if (lobby >= 0 && now_ms >= lobby) return Limit::kLobby;
    return Limit::kNone;
}

int64_t NextLimitMs(const Lifecycle& life, int no_show_seconds, int lobby_seconds) {
    return Earliest(NoShowDeadline(life, no_show_seconds), LobbyDeadline(life, lobby_seconds));
}

long long CounterStep(int before, int after, long long count) {
    if (after <= before) return after - before;
    long long reserved = std::max<long long>(0, count - before);
    long long joins = after - before;
    return joins - std::min(reserved, joins);
}
