// What lumdra_agones reads of the GameServer the SDK server describes: its
// state and one Counter, from the JSON of GET /gameserver or one line of
// its watch.
#pragma once

#include <cstddef>

struct GameServerView {
    // status.state ("Ready", "Allocated", ...); empty when absent.
    char state[32] = {};
    // status.counters.<name>.count and .capacity; -1 when absent.
    long long count = -1;
    long long capacity = -1;
};

// Reads `json` (a GameServer, or a watch line {"result": GameServer}); false
// when it is not a JSON object. counter is the Counter's name ("" for none).
bool ParseGameServer(const char* json, size_t length, const char* counter, GameServerView& out);
