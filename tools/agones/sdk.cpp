#include "tools/agones/sdk.h"

#include <cstdio>
#include <cstring>

namespace {

// Keeps the start of an answer (small JSON objects) off standard output.
size_t KeepBody(char* data, size_t size, size_t count, void* user) {
    auto* sdk = static_cast<SdkClient*>(user);
    size_t n = size * count;
    size_t room = sizeof sdk->body - 1 - sdk->body_length;
    size_t take = n < room ? n : room;
    memcpy(sdk->body + sdk->body_length, data, take);
    sdk->body_length += take;
    sdk->body[sdk->body_length] = '\0';
    return n;
}

void Common(CURL* curl) {
    // The sidecar is on loopback: a proxy from the environment must not
    // stand between them.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
}

bool Call(SdkClient& sdk, const char* method, const char* path, const char* body) {
    char url[160];
    snprintf(url, sizeof url, "http://127.0.0.1:%d%s", sdk.port, path);
    char curl_error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(sdk.curl, CURLOPT_URL, url);
    curl_easy_setopt(sdk.curl, CURLOPT_CUSTOMREQUEST, method);
    if (body != nullptr) {
        curl_easy_setopt(sdk.curl, CURLOPT_POSTFIELDS, body);
    } else {
        curl_easy_setopt(sdk.curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(sdk.curl, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    curl_easy_setopt(sdk.curl, CURLOPT_ERRORBUFFER, curl_error);
    sdk.body_length = 0;
    sdk.body[0] = '\0';
    sdk.status = 0;
    ++sdk.calls;
    CURLcode result = curl_easy_perform(sdk.curl);
    curl_easy_setopt(sdk.curl, CURLOPT_ERRORBUFFER, nullptr);
    if (result != CURLE_OK) {
        snprintf(sdk.error, sizeof sdk.error, "%s",
                 curl_error[0] != '\0' ? curl_error : curl_easy_strerror(result));
        return false;
    }
    curl_easy_getinfo(sdk.curl, CURLINFO_RESPONSE_CODE, &sdk.status);
    if (sdk.status != 200) {
        snprintf(sdk.error, sizeof sdk.error, "HTTP status %ld", sdk.status);
        return false;
    }
    sdk.error[0] = '\0';
    return true;
}

// One line of the watch stream.
void TakeWatchLine(SdkWatch& watch) {
    GameServerView view;
    if (watch.length > 0 && ParseGameServer(watch.line, watch.length, watch.counter, view)) {
        watch.seen = view;
        watch.fresh = true;
        ++watch.updates;
    }
    watch.length = 0;
}

size_t WatchData(char* data, size_t size, size_t count, void* user) {
    auto* watch = static_cast<SdkWatch*>(user);
    size_t n = size * count;
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c == '\n') {
            if (!watch->overlong) TakeWatchLine(*watch);
            watch->length = 0;
            watch->overlong = false;
        } else if (watch->length + 1 < sizeof watch->line) {
            watch->line[watch->length++] = c;
        } else {
            watch->overlong = true;
        }
    }
    return n;
}

}  // namespace

bool SdkOpen(SdkClient& sdk, int port) {
    if (curl_global_init(CURL_GLOBAL_NOTHING) != CURLE_OK) return false;
    sdk.curl = curl_easy_init();
    if (sdk.curl == nullptr) return false;
    sdk.port = port;
    sdk.headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(sdk.curl, CURLOPT_HTTPHEADER, sdk.headers);
    curl_easy_setopt(sdk.curl, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(sdk.curl, CURLOPT_WRITEDATA, &sdk);
    Common(sdk.curl);
    curl_easy_setopt(sdk.curl, CURLOPT_TIMEOUT_MS, 2000L);
    return true;
}

void SdkClose(SdkClient& sdk) {
    if (sdk.curl != nullptr) curl_easy_cleanup(sdk.curl);
    if (sdk.headers != nullptr) curl_slist_free_all(sdk.headers);
    sdk.curl = nullptr;
    sdk.headers = nullptr;
    curl_global_cleanup();
}

bool SdkPost(SdkClient& sdk, const char* path) {
    if (strcmp(path, "/health") == 0) ++sdk.health_calls;
    return Call(sdk, "POST", path, "{}");
}

bool SdkSetLabel(SdkClient& sdk, const char* key, const char* value) {
    char body[192];
    snprintf(body, sizeof body, "{\"key\": \"%s\", \"value\": \"%s\"}", key, value);
    return Call(sdk, "PUT", "/metadata/label", body);
}

bool SdkGetGameServer(SdkClient& sdk, const char* counter, GameServerView& out) {
    return Call(sdk, "GET", "/gameserver", nullptr) &&
           ParseGameServer(sdk.body, sdk.body_length, counter, out);
}

bool SdkUpdateCounter(SdkClient& sdk, CounterApi api, const char* name, const char* field,
                      long long value, long long& count) {
    char path[128];
    snprintf(path, sizeof path, "/%s/counters/%s",
             api == CounterApi::kBeta ? "v1beta1" : "v1alpha1", name);
    // int64 fields travel as JSON strings.
    char body[128];
    snprintf(body, sizeof body, "{\"%s\": \"%lld\"}", field, value);
    if (!Call(sdk, "PATCH", path, body)) return false;
    // The answer is the Counter: {"name": ..., "count": "2", "capacity": "4"}.
    char wrapped[sizeof sdk.body + 64];
    snprintf(wrapped, sizeof wrapped, "{\"status\": {\"counters\": {\"%s\": %s}}}", name, sdk.body);
    GameServerView view;
    if (ParseGameServer(wrapped, strlen(wrapped), name, view) && view.count >= 0)
        count = view.count;
    return true;
}

bool SdkWatchOpen(SdkWatch& watch, int port, const char* counter) {
    watch.multi = curl_multi_init();
    watch.easy = curl_easy_init();
    if (watch.multi == nullptr || watch.easy == nullptr) return false;
    watch.port = port;
    watch.counter = counter;
    char url[96];
    snprintf(url, sizeof url, "http://127.0.0.1:%d/watch/gameserver", port);
    curl_easy_setopt(watch.easy, CURLOPT_URL, url);
    curl_easy_setopt(watch.easy, CURLOPT_WRITEFUNCTION, WatchData);
    curl_easy_setopt(watch.easy, CURLOPT_WRITEDATA, &watch);
    Common(watch.easy);
    return true;
}

void SdkWatchClose(SdkWatch& watch) {
    if (watch.running) (void)curl_multi_remove_handle(watch.multi, watch.easy);
    if (watch.easy != nullptr) curl_easy_cleanup(watch.easy);
    if (watch.multi != nullptr) curl_multi_cleanup(watch.multi);
    watch.easy = nullptr;
    watch.multi = nullptr;
    watch.running = false;
}

bool SdkWatchStart(SdkWatch& watch) {
    if (watch.running) return true;
    watch.length = 0;
    watch.overlong = false;
    if (curl_multi_add_handle(watch.multi, watch.easy) != CURLM_OK) return false;
    watch.running = true;
    int running = 0;
    (void)curl_multi_perform(watch.multi, &running);  // its failure shows as the transfer's end
    return true;
}

bool SdkWait(SdkWatch& watch, curl_waitfd* fds, unsigned count, int timeout_ms) {
    int ready = 0;
    if (curl_multi_poll(watch.multi, fds, count, timeout_ms, &ready) != CURLM_OK) return false;
    int running = 0;
    (void)curl_multi_perform(watch.multi, &running);  // as above
    return true;
}

bool SdkWatchEnded(SdkWatch& watch) {
    int left = 0;
    bool ended = false;
    while (CURLMsg* message = curl_multi_info_read(watch.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == watch.easy) ended = true;
    }
    if (ended) {
        (void)curl_multi_remove_handle(watch.multi, watch.easy);  // it was in the handle
        watch.running = false;
    }
    return ended;
}
