// The adapter's decisions about its GameServer, apart from the calls that
// carry them out: when an allocation without players, or a lobby that never
// starts, ends in Shutdown; what the player Counter should be told when the
// players change. Plain functions of the facts and the time, so the tests
// can walk them through without an SDK server.
#pragma once

#include <cstdint>

struct Lifecycle {
    bool allocated = false;       // Allocated: by the adapter or seen on the watch
    int64_t lobby_since_ms = -1;  // the allocation or the first join; -1: none yet
    int64_t empty_since_ms = -1;  // Allocated with no player since; -1: players joined
    bool game_started = false;    // in-game (or over) seen
    int players = 0;              // joined, as the server last said
};

enum class Limit { kNone, kNoShow, kLobby };

// Allocated (at now_ms, by anyone): starts the clocks that are not running.
void NoteAllocated(Lifecycle& life, int64_t now_ms);
// The server's latest player count and whether its game has started.
void NotePlayers(Lifecycle& life, int players, bool game_started, int64_t now_ms);

// The limit that has run out at now_ms, if any. A limit of 0 is off.
Limit ExpiredLimit(const Lifecycle& life, int no_show_seconds, int lobby_seconds, int64_t now_ms);
// When the next limit runs out (-1: none is running).
int64_t NextLimitMs(const Lifecycle& life, int no_show_seconds, int lobby_seconds);

// The Counter's step when the joined players move from `before` to `after`
// and the Counter last read `count`: places an allocation reserved
// (count above `before`) are taken by joins first, so only joins beyond them
// add; a leave takes one off. Returns the difference to apply.
long long CounterStep(int before, int after, long long count);
