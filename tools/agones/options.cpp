#include "tools/agones/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/agones/notify.h"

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

// Seconds with up to three decimals ("2.5"), as milliseconds in [low, high].
bool ReadMilliseconds(const char* text, int low, int high, int& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    long whole = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        whole = whole * 10 + (*p - '0');
        if (whole > high / 1000 + 1) return false;
    }
    long fraction = 0;
    if (*p == '.') {
        ++p;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits)
            fraction = fraction * 10 + (*p - '0');
        if (digits == 0) return false;
        for (; digits < 3; ++digits) fraction *= 10;
    }
    long value = whole * 1000 + fraction;
    if (*p != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

enum class Kind { kNumber, kMilliseconds, kQuarterSeconds, kName };

struct ValueOption {
    const char* name;
    Kind kind;
    int low;
    int high;
    int AdapterOptions::*field;
    const char* range;  // for the message when the value is refused
};

constexpr ValueOption kValueOptions[] = {
    {"--sdk-port", Kind::kNumber, 1, 65535, &AdapterOptions::sdk_port, "a number from 1 to 65535"},
    {"--health", Kind::kMilliseconds, 250, 75000, &AdapterOptions::health_ms,
     "seconds from 0.25 to 75 (decimals allowed)"},
    {"--watchdog", Kind::kQuarterSeconds, 1, 300, &AdapterOptions::health_ms,
     "a number from 1 to 300"},
    {"--sdk-wait", Kind::kNumber, 1, 3600, &AdapterOptions::sdk_wait_seconds,
     "a number from 1 to 3600"},
    {"--no-show", Kind::kNumber, 0, 86400, &AdapterOptions::no_show_seconds,
     "a number from 0 to 86400"},
    {"--lobby", Kind::kNumber, 0, 86400, &AdapterOptions::lobby_seconds,
     "a number from 0 to 86400"},
    {"--drain", Kind::kNumber, 0, 86400, &AdapterOptions::drain_seconds,
     "a number from 0 to 86400"},
    {"--counter", Kind::kName, 0, 0, nullptr, "a name of 1 to 63 letters, digits, '-', '_' or '.'"},
};

bool TakeValue(const ValueOption& option, const char* value, AdapterOptions& options) {
    switch (option.kind) {
        case Kind::kNumber:
            return ReadNumber(value, option.low, option.high, options.*(option.field));
        case Kind::kMilliseconds:
            return ReadMilliseconds(value, option.low, option.high, options.*(option.field));
        case Kind::kQuarterSeconds: {
            int seconds = 0;
            if (!ReadNumber(value, option.low, option.high, seconds)) return false;
            options.*(option.field) = seconds * 250;
            return true;
        }
        case Kind::kName:
            if (value == nullptr || strlen(value) >= sizeof options.counter || !IsLabelValue(value))
                return false;
            snprintf(options.counter, sizeof options.counter, "%s", value);
            return true;
    }
    return false;
}

bool HasSeparator(std::span<char* const> argv, size_t from) {
    for (size_t i = from; i < argv.size(); ++i)
        if (strcmp(argv[i], "--") == 0) return true;
    return false;
}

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
        if (strncmp(arg, "--", 2) != 0) {
            // With a "--" still to come, everything before it is the
            // adapter's: a server option here would be lost.
            if (HasSeparator(argv, i)) {
                snprintf(options.error, sizeof options.error,
                         "unknown option %.60s before \"--\" (the server's options go after it)",
                         arg);
                return options;
            }
            break;
        }
        if (strcmp(arg, "--no-allocate") == 0) {
            options.allocate = false;
        } else if (strcmp(arg, "--no-counter") == 0) {
            options.counter[0] = '\0';
        } else if (strcmp(arg, "--verbose") == 0) {
            ++options.verbosity;
        } else if (strcmp(arg, "--help") == 0) {
            options.help = true;
        } else if (strcmp(arg, "--version") == 0) {
            options.version = true;
        } else {
            const ValueOption* match = nullptr;
            const char* value = nullptr;
            for (const ValueOption& option : kValueOptions) {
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
            if (!TakeValue(*match, value, options)) {
                snprintf(options.error, sizeof options.error, "%s takes %s", match->name,
                         match->range);
                return options;
            }
        }
        ++i;
    }
    options.server_args = static_cast<int>(i);
    return options;
}
