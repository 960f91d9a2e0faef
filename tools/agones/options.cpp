#include "tools/agones/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number in [low, high], nothing else.
bool ReadNumber(const char* text, int low, int high, int& out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

struct NumberOption {
    const char* name;
    int low;
    int high;
    int AdapterOptions::*field;
};

constexpr NumberOption kNumberOptions[] = {
    {"--sdk-port", 1, 65535, &AdapterOptions::sdk_port},
    {"--watchdog", 1, 300, &AdapterOptions::watchdog_seconds},
    {"--sdk-wait", 1, 3600, &AdapterOptions::sdk_wait_seconds},
};

}  // namespace

AdapterOptions ParseAdapterOptions(std::span<char* const> argv, const char* sdk_port_env) {
    AdapterOptions options;
    if (sdk_port_env != nullptr && *sdk_port_env != '\0' &&
        !ReadNumber(sdk_port_env, 1, 65535, options.sdk_port)) {
        snprintf(options.error, sizeof options.error,
                 "AGONES_SDK_HTTP_PORT is not a port number (1 to 65535): %.40s", sdk_port_env);
        return options;
    }
    size_t i = 1;
    while (i < argv.size()) {
        const char* arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (strncmp(arg, "--", 2) != 0) break;
        if (strcmp(arg, "--no-allocate") == 0) {
            options.allocate = false;
        } else if (strcmp(arg, "--verbose") == 0) {
            ++options.verbosity;
        } else if (strcmp(arg, "--help") == 0) {
            options.help = true;
        } else if (strcmp(arg, "--version") == 0) {
            options.version = true;
        } else {
            const NumberOption* match = nullptr;
            const char* value = nullptr;
            for (const NumberOption& option : kNumberOptions) {
                size_t n = strlen(option.name);
                if (strncmp(arg, option.name, n) != 0) continue;
                if (arg[n] == '=') {
                    value = arg + n + 1;
                } else if (arg[n] == '\0') {
                    value = i + 1 < argv.size() ? argv[++i] : nullptr;
                } else {
                    continue;
                }
                match = &option;
                break;
            }
            if (match == nullptr) {
                snprintf(options.error, sizeof options.error, "unknown option %.60s", arg);
                return options;
            }
            if (!ReadNumber(value, match->low, match->high, options.*(match->field))) {
                snprintf(options.error, sizeof options.error, "%s takes a number from %d to %d",
                         match->name, match->low, match->high);
                return options;
            }
        }
        ++i;
    }
    options.server_args = static_cast<int>(i);
    return options;
}
