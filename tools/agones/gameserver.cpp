#include "tools/agones/gameserver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jansson.h>

namespace {

// An int64 as the REST gateway writes it: a JSON string of digits, or a
// number. -1 when it is neither.
long long ReadInt64(const json_t* value) {
    if (json_is_integer(value)) return json_integer_value(value);
    if (!json_is_string(value)) return -1;
    const char* text = json_string_value(value);
    char* end = nullptr;
    long long n = strtoll(text, &end, 10);
    return (*text != '\0' && *end == '\0' && n >= 0) ? n : -1;
}

}  // namespace

bool ParseGameServer(const char* json, size_t length, const char* counter, GameServerView& out) {
    json_error_t error;
    json_t* root = json_loadb(json, length, JSON_REJECT_DUPLICATES, &error);
    if (!json_is_object(root)) {
        json_decref(root);
        return false;
    }
    out = GameServerView{};
    const json_t* gs = json_object_get(root, "result");
    if (!json_is_object(gs)) gs = root;
    const json_t* status = json_object_get(gs, "status");
    const json_t* state = json_object_get(status, "state");
    if (json_is_string(state))
        snprintf(out.state, sizeof out.state, "%s", json_string_value(state));
    if (counter[0] != '\0') {
        const json_t* entry = json_object_get(json_object_get(status, "counters"), counter);
        if (json_is_object(entry)) {
            out.count = ReadInt64(json_object_get(entry, "count"));
            out.capacity = ReadInt64(json_object_get(entry, "capacity"));
            // The gateway leaves out a zero count.
            if (out.count < 0 && json_object_get(entry, "count") == nullptr) out.count = 0;
        }
    }
    json_decref(root);
    return true;
}
