#include "settings/cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "settings/config.h"

namespace {

// Letters followed by a colon take an argument.
constexpr const char kOptionString[] = "c:t:x:p:e:l:adrfns:N:vw:T:b:H:hV";

// Diagnostics name the program this way whatever argv[0] says.
constexpr const char kProgramName[] = "lumdra_server";

// Where a player count and extra tics stop being safe: the slot table has
// kMaxSlots entries, and the relay's tic window cannot hold more repeats.
constexpr int kMinPlayerCount = 1;
constexpr int kMinExtraTics = 0;
constexpr int kMaxExtraTics = 127;
constexpr int kMinIdleLimit = 0;
constexpr int kMaxIdleLimit = 3600;  // an hour
constexpr int kMinSlotsPerHost = 0;  // 0: no limit
constexpr int kMaxSlotsPerHost = kMaxSlots;
constexpr size_t kMaxWadCount = 255;  // the setup's wad_count is one byte

// "name" or "name,url"; only the first comma splits, and an empty URL after
// a comma is still a URL.
WadEntry SplitWadArgument(const char* text) {
    WadEntry entry;
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) {
        entry.name = text;
    } else {
        entry.name.assign(text, comma);
        entry.url = std::string(comma + 1);
    }
    return entry;
}

constexpr const char kUsage[] =
    "Usage: lumdra_server [options]\n"
    "Gathers up to four players into one game over UDP and relays their tic\n"
    "commands in lockstep.\n"
    "\n"
    "  -N players     players the game waits for, 1 to 4 (default 2)\n"
    "  -p port        UDP port; 0 takes the first free one from 1024 (default 5030)\n"
    "  -b address     the IPv4 or IPv6 address to listen on; :: for both (default\n"
    "                 every IPv4 address)\n"
    "  -x tics        extra tics repeated in each tic packet, 0 to 127 (default 0)\n"
    "  -T seconds     idle limit in the lobby and the game, 0 to 3600; 0 is off\n"
    "                 (default 0)\n"
    "  -H slots       slots one host (IP address) may hold before the game, 0 to 4;\n"
    "                 0 is off (default 0; players behind one NAT share an address)\n"
    "  -s skill       skill (default 2)\n"
    "  -t n, -e n, -l n\n"
    "                 the setup's t, e and l values (default 1)\n"
    "  -d, -a         setup mode 1 or 2\n"
    "  -r, -f, -n     set option bytes 6, 7 and 8\n"
    "  -c file        read a configuration file at this point\n"
    "  -v             more detail in the log; repeatable\n"
    "  -w name[,url]  a wad every client needs, with where to download it\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "See lumdra_server(1).\n";

// -h and -V: their text on standard output, and start-up ends with status 0
// before anything is opened.
void PrintInfo(char letter, ServerSettings& settings) {
    if (letter == 'h') Con_Out(0, "%s", kUsage);
    else Con_Out(0, "%s %s\n", kProgramName, LUMDRA_VERSION);
    settings.info_only = true;
}

// Reads the configuration file now. Returns 0, or -1 when it cannot be
// opened (after the perror-style message).
int ApplyConfigFile(const char* path, ServerSettings& settings) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        int error = errno;
        Con_Err("fopen: %s\n", std::strerror(error));
        return -1;
    }
    ReadConfigFile(file, settings.setup, settings.verbosity);
    (void)std::fclose(file);  // only read: a failed close loses nothing
    return 0;
}

// Applies one option. Returns 0, or the exit status start-up must end with.
int ApplyOption(char letter, const char* argument, ServerSettings& settings) {
    switch (letter) {
        case 'N':
            settings.player_count = ParseNumber(argument);
            settings.setup.players = LowByte(settings.player_count);
            break;
        case 'p':
            settings.port = static_cast<uint16_t>(static_cast<unsigned>(ParseNumber(argument)));
            break;
        case 'x': settings.extra_tics = ParseNumber(argument); break;
        case 't': settings.t_value = ParseNumber(argument); break;
        case 'T': settings.idle_limit_seconds = ParseNumber(argument); break;
        case 'H': settings.slots_per_host = ParseNumber(argument); break;
        case 's': settings.setup.skill = LowByteMinusOne(ParseNumber(argument)); break;
        case 'e': settings.setup.opt_e = LowByte(ParseNumber(argument)); break;
        case 'l': settings.setup.opt_l = LowByte(ParseNumber(argument)); break;
        case 'd': settings.setup.mode = 1; break;
        case 'a': settings.setup.mode = 2; break;
        case 'r': settings.setup.game_options[OPTION_FLAG_R] = 1; break;
        case 'f': settings.setup.game_options[OPTION_FLAG_F] = 1; break;
        case 'n': settings.setup.game_options[OPTION_FLAG_N] = 1; break;
        case 'v': ++settings.verbosity; break;
        case 'w': settings.wads.push_back(SplitWadArgument(argument)); break;
        case 'c': return ApplyConfigFile(argument, settings);
        case 'h':
        case 'V': PrintInfo(letter, settings); break;
        case 'b': {
            PeerAddress address;
            if (!ParseIPAddress(argument, address)) {
                Con_Err("%s: -b %s: not an IPv4 or IPv6 address\n", kProgramName, argument);
                return -1;
            }
            settings.bind_address = address;
            break;
        }
        default: break;
    }
    return 0;
}

// Scans argv the way POSIX getopt does, without reordering: stops at the
// first non-option, a lone "-" or after "--". Returns 0 or an exit status.
int ScanOptions(int argc, char** argv, ServerSettings& settings) {
    for (int index = 1; index < argc; ++index) {
        const char* arg = argv[index];
        if (arg[0] != '-' || arg[1] == '\0') return 0;
        if (std::strcmp(arg, "--") == 0) return 0;
        // The two long options every program answers.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0) {
            PrintInfo(arg[2] == 'h' ? 'h' : 'V', settings);
            return 0;
        }

        for (size_t pos = 1; arg[pos] != '\0';) {
            char letter = arg[pos++];
            const char* spec = letter == ':' ? nullptr : std::strchr(kOptionString, letter);
            if (spec == nullptr) {
                Con_Err("%s: illegal option -- %c\n", kProgramName, letter);
                continue;
            }
            if (spec[1] != ':') {
                if (int status = ApplyOption(letter, nullptr, settings)) return status;
                if (settings.info_only) return 0;
                continue;
            }
            // The rest of this argument, or else the whole next one.
            const char* argument = nullptr;
            if (arg[pos] != '\0') {
                argument = arg + pos;
            } else if (index + 1 < argc) {
                argument = argv[++index];
            } else {
                Con_Err("%s: option requires an argument -- %c\n", kProgramName, letter);
                return 0;
            }
            if (int status = ApplyOption(letter, argument, settings)) return status;
            break;
        }
    }
    return 0;
}

// A number option outside its range ends start-up with a message that
// names the option, the value and the range.
bool InRange(char letter, int value, int low, int high, const char* what, const char* unit) {
    if (value >= low && value <= high) return true;
    Con_Err("%s: -%c %d: the %s must be %d to %d%s\n", kProgramName, letter, value, what, low, high,
            unit);
    return false;
}

// Settings that would index past the slot table, wrap a byte or overflow a
// packet end start-up here, before the port is opened.
int CheckSettings(const ServerSettings& settings) {
    if (!InRange('N', settings.player_count, kMinPlayerCount, kMaxSlots, "player count", "") ||
        !InRange('x', settings.extra_tics, kMinExtraTics, kMaxExtraTics, "extra tics", "") ||
        !InRange('T', settings.idle_limit_seconds, kMinIdleLimit, kMaxIdleLimit, "idle limit",
                 " seconds") ||
        !InRange('H', settings.slots_per_host, kMinSlotsPerHost, kMaxSlotsPerHost, "slots per host",
                 ""))
        return -1;
    if (settings.wads.size() > kMaxWadCount) {
        Con_Err("%s: -w: %zu wads given, at most %zu allowed\n", kProgramName, settings.wads.size(),
                kMaxWadCount);
        return -1;
    }
    if (size_t length = SetupPacketLength(settings.wads); length > kMaxPacketLength) {
        Con_Err("%s: -w: the wad names make a %zu-byte setup packet, at most %zu allowed\n",
                kProgramName, length, kMaxPacketLength);
        return -1;
    }
    for (const WadEntry& wad : settings.wads) {
        if (!wad.url) continue;
        size_t length = WadReplyLength(wad);
        if (length > kMaxPacketLength) {
            Con_Err("%s: -w %s: the name and URL make a %zu-byte wad reply, at most %zu allowed\n",
                    kProgramName, wad.name.c_str(), length, kMaxPacketLength);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, ServerSettings& settings) {
    if (int status = ScanOptions(argc, argv, settings)) return status;
    if (settings.info_only) return 0;
    return CheckSettings(settings);
}
