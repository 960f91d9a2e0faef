#include "tools/agones/sdk.h"

#include <cstdio>
#include <cstring>

namespace {

// The answers are small JSON objects nobody reads; this keeps them off
// standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

bool Call(SdkClient& sdk, const char* method, const char* path, const char* body) {
    char url[96];
    snprintf(url, sizeof url, "http://127.0.0.1:%d%s", sdk.port, path);
    char curl_error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(sdk.curl, CURLOPT_URL, url);
    curl_easy_setopt(sdk.curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(sdk.curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(sdk.curl, CURLOPT_ERRORBUFFER, curl_error);
    CURLcode result = curl_easy_perform(sdk.curl);
    curl_easy_setopt(sdk.curl, CURLOPT_ERRORBUFFER, nullptr);
    if (result != CURLE_OK) {
        snprintf(sdk.error, sizeof sdk.error, "%s",
                 curl_error[0] != '\0' ? curl_error : curl_easy_strerror(result));
        return false;
    }
    long status = 0;
    curl_easy_getinfo(sdk.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        snprintf(sdk.error, sizeof sdk.error, "HTTP status %ld", status);
        return false;
    }
    sdk.error[0] = '\0';
    return true;
}

}  // namespace

bool SdkOpen(SdkClient& sdk, int port) {
    if (curl_global_init(CURL_GLOBAL_NOTHING) != CURLE_OK) return false;
    sdk.curl = curl_easy_init();
    if (sdk.curl == nullptr) return false;
    sdk.port = port;
    sdk.headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(sdk.curl, CURLOPT_HTTPHEADER, sdk.headers);
    curl_easy_setopt(sdk.curl, CURLOPT_WRITEFUNCTION, Discard);
    // The sidecar is on loopback: a proxy from the environment must not
    // stand between them.
    curl_easy_setopt(sdk.curl, CURLOPT_PROXY, "");
    curl_easy_setopt(sdk.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(sdk.curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(sdk.curl, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(sdk.curl, CURLOPT_PROTOCOLS_STR, "http");
    return true;
}

void SdkClose(SdkClient& sdk) {
    if (sdk.curl != nullptr) curl_easy_cleanup(sdk.curl);
    if (sdk.headers != nullptr) curl_slist_free_all(sdk.headers);
    sdk.curl = nullptr;
    sdk.headers = nullptr;
    curl_global_cleanup();
}

bool SdkPost(SdkClient& sdk, const char* path) { return Call(sdk, "POST", path, "{}"); }

bool SdkSetLabel(SdkClient& sdk, const char* key, const char* value) {
    char body[192];
    snprintf(body, sizeof body, "{\"key\": \"%s\", \"value\": \"%s\"}", key, value);
    return Call(sdk, "PUT", "/metadata/label", body);
}
