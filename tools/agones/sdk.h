// The Agones SDK server's REST API on 127.0.0.1, through libcurl. Each call
// blocks for at most a couple of seconds; the caller decides what to retry.
#pragma once

#include <curl/curl.h>

struct SdkClient {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    int port = 0;
    // The latest failure, for messages: the transfer's error or the HTTP
    // status the SDK server answered with.
    char error[CURL_ERROR_SIZE + 32] = {};
};

bool SdkOpen(SdkClient& sdk, int port);
void SdkClose(SdkClient& sdk);

// POST path with the body {}: "/ready", "/health", "/allocate", "/shutdown".
// True when the SDK server answered 200.
bool SdkPost(SdkClient& sdk, const char* path);

// PUT /metadata/label; key and value must be valid label text (no quoting is
// done). The GameServer shows it as agones.dev/sdk-<key>.
bool SdkSetLabel(SdkClient& sdk, const char* key, const char* value);
