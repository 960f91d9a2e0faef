// The Agones SDK server's REST API on 127.0.0.1, through libcurl. Each call
// blocks for at most a couple of seconds; the caller decides what to retry.
// The GameServer watch is a stream on a handle of its own, driven by the
// caller's wait (SdkWait) so it never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>

#include "tools/agones/gameserver.h"

struct SdkClient {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    int port = 0;
    // The latest failure, for messages: the transfer's error or the HTTP
    // status the SDK server answered with.
    char error[CURL_ERROR_SIZE + 32] = {};
    long status = 0;  // the latest HTTP status, 0 when none came
    // The latest answer's body, cut to fit.
    char body[4096] = {};
    size_t body_length = 0;
    // Calls made, by kind, for the cost figures (--verbose prints them).
    long calls = 0;
    long health_calls = 0;
};

bool SdkOpen(SdkClient& sdk, int port);
void SdkClose(SdkClient& sdk);

// POST path with the body {}: "/ready", "/health", "/allocate", "/shutdown".
// True when the SDK server answered 200.
bool SdkPost(SdkClient& sdk, const char* path);

// PUT /metadata/label; key and value must be valid label text (no quoting is
// done). The GameServer shows it as agones.dev/sdk-<key>.
bool SdkSetLabel(SdkClient& sdk, const char* key, const char* value);

// GET /gameserver into `out`; false when it failed or did not read.
bool SdkGetGameServer(SdkClient& sdk, const char* counter, GameServerView& out);

// The Counter API of the SDK: v1beta1 (v1.36 on), v1alpha1 (before), or
// none (no such Counter, or the feature is off).
enum class CounterApi { kNone, kBeta, kAlpha };

// PATCH the Counter `name` (a label-valued name, no quoting done) with one
// of: a new capacity, a new count, a difference (beta only). `field` is
// "capacity", "count" or "countDiff". On success the Counter's new count is
// in `count`.
bool SdkUpdateCounter(SdkClient& sdk, CounterApi api, const char* name, const char* field,
                      long long value, long long& count);

// The GameServer watch (GET /watch/gameserver), one JSON object a line.
struct SdkWatch {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool running = false;  // a transfer is in the multi handle
    int port = 0;
    const char* counter = "";
    char line[65536] = {};
    size_t length = 0;
    bool overlong = false;  // the line in progress did not fit: dropped
    // What the stream last said; `fresh` until the caller takes it.
    GameServerView seen;
    bool fresh = false;
    long updates = 0;
};

bool SdkWatchOpen(SdkWatch& watch, int port, const char* counter);
void SdkWatchClose(SdkWatch& watch);
// Starts the stream when it is not running.
bool SdkWatchStart(SdkWatch& watch);
// Waits up to timeout_ms for the stream or one of `fds`, then reads what
// came. False when the wait itself failed.
bool SdkWait(SdkWatch& watch, curl_waitfd* fds, unsigned count, int timeout_ms);
// True when the stream ended since the last call (the caller restarts it).
bool SdkWatchEnded(SdkWatch& watch);
