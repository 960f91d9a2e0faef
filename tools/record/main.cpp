// lumdra_record: reads the game records lumdra_server -R writes. `show`
// sums one up, `dump` prints its events as JSON lines, `verify` checks it
// whole, and `replay` serves the recorded game on a UDP port as the server
// would, so any client can watch it again.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "console/console.h"
#include "tools/record/record_tool.h"

namespace {

constexpr const char kUsage[] =
    "Usage: lumdra_record show FILE\n"
    "       lumdra_record dump [--tics A-B] FILE\n"
    "       lumdra_record verify FILE\n"
    "       lumdra_record replay [--port PORT] [--bind ADDRESS] [--speed X] [--clients N] FILE\n"
    "       lumdra_record --version | --help\n"
    "Reads the game records lumdra_server -R writes.\n"
    "\n"
    "  show      a summary: players, addresses, length, tics, quits, resends, whether\n"
    "            the record is complete\n"
    "  dump      every event as one JSON object a line; --tics A-B prints only\n"
    "            those tics\n"
    "  verify    checks the checksums, that every tic from 0 to the end is there\n"
    "            once, that the commands agree with the quits, and that the record\n"
    "            is complete; the exit status says which check failed\n"
    "  replay    serves the recorded game on UDP PORT (default 5030): clients join\n"
    "            as usual, get the recorded setup and handshake, and are sent every\n"
    "            slot's recorded commands at the game's pace times X (--speed,\n"
    "            default 1; 0 as fast as the clients take them), then PKT_SHUTDOWN;\n"
    "            the game begins once N clients (--clients, default 1) are ready\n"
    "\n"
    "Exit status: 0 ok; 1 bad command line; 2 cannot be read as a record; 3 bad\n"
    "checksum; 4 malformed block; 5 tics missing or repeated; 6 commands that do\n"
    "not agree with the quits; 7 incomplete; 8 replay could not serve. See\n"
    "lumdra_record(1).\n";

int UsageError(const char* what) {
    std::fprintf(stderr, "lumdra_record: %s\n%s", what, kUsage);
    return kToolUsage;
}

// JSON string contents: quotes, backslashes and control bytes escaped,
// bytes above 127 as \u00XX so every line is valid JSON whatever they hold.
std::string JsonText(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out.append(escaped);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string SlotList(uint8_t mask) {
    std::string out;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (((mask >> s) & 1) == 0) continue;
        if (!out.empty()) out.push_back(',');
        out.append(std::to_string(s));
    }
    return out;
}

std::string Utc(int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[40] = "?";
    if (gmtime_r(&when, &utc) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string Address(const JoinEvent& join) {
    if (!join.has_address) return "";
    std::array<char, kPeerAddressTextLength> text{};
    FormatPeerAddress(join.address, text);
    return text.data();
}

const char* LeaveReasonName(uint8_t reason) {
    switch (reason) {
        case LEAVE_PULLED_OUT: return "pulled out";
        case LEAVE_UNCONFIRMED: return "not confirmed";
        case LEAVE_IDLE: return "timed out";
        default: return "other";
    }
}

const char* QuitKindName(uint8_t kind) {
    switch (kind) {
        case QUIT_PACKET: return "quit";
        case QUIT_TIMEOUT: return "timed out";
        case QUIT_REPEATED: return "repeated";
        default: return "other";
    }
}

// Why the record is incomplete, or "complete".
std::string Completeness(const LoadedRecord& r) {
    if (RecordComplete(r)) return "complete";
    char text[160];
    if (r.stop == RecordStop::kCut)
        std::snprintf(text, sizeof text, "incomplete: cut short at byte %zu", r.stop_offset);
    else if (r.stop == RecordStop::kBadChecksum)
        std::snprintf(text, sizeof text, "incomplete: bad checksum at byte %zu", r.stop_offset);
    else if (r.lost)
        std::snprintf(text, sizeof text,
                      "incomplete: recording stopped after %" PRId32 " tics (the disk fell behind)",
                      r.lost_event.tics);
    else std::snprintf(text, sizeof text, "incomplete: no end (the server stopped writing)");
    return text;
}

int Show(const LoadedRecord& r, const char* path) {
    std::printf("Record: %s (format %u.%u), %s\n", path, r.major, r.minor, Completeness(r).c_str());
    if (!r.has_header) return kToolOk;
    const HeaderEvent& h = r.header;
    std::printf("Server: lumdra_server %.*s on port %u, started %s\n",
                static_cast<int>(h.version.size()), h.version.data(), h.port,
                Utc(h.start_time).c_str());
    std::printf("Game: %u players, %u extra tics, wads:", h.players, h.extra_tics);
    if (r.wads.empty()) std::printf(" none");
    for (const WadEvent& wad : r.wads) std::printf(" %s", std::string(wad.name).c_str());
    std::printf("\n");
    for (const JoinEvent& join : r.joins) {
        std::string address = Address(join);
        std::printf("Join: slot %d at %.3f s, %s\n", join.slot, join.ms / 1000.0,
                    join.has_address ? address.c_str() : "address left out");
    }
    for (const LeaveEvent& leave : r.leaves)
        std::printf("Left before the game: slot %d at %.3f s (%s)\n", leave.slot, leave.ms / 1000.0,
                    LeaveReasonName(leave.reason));
    if (!r.started) {
        std::printf("No game began.\n");
        return kToolOk;
    }
    uint32_t last_ms = r.start.ms;
    if (!r.tics.empty()) last_ms = r.tics.back().ms;
    if (r.ended) last_ms = r.end.ms;
    std::printf("Started: at %.3f s, slots %s\n", r.start.ms / 1000.0,
                SlotList(r.start.mask).c_str());
    std::printf("Length: %.1f s, %zu tics\n", (last_ms - r.start.ms) / 1000.0, r.tics.size());
    for (const QuitEvent& quit : r.quits)
        if (quit.kind != QUIT_REPEATED)
            std::printf("Quit: slot %d at tic %" PRId32 " (%s)\n", quit.slot, quit.leave_tic,
                        QuitKindName(quit.kind));
    std::printf("Misc packets: %zu\n", r.misc.size());
    if (r.ended) {
        std::printf("Resends served: %u\n", r.end.resends);
        std::printf("Game over: %s\n", std::string(r.end.text).c_str());
    }
    return kToolOk;
}

void DumpTic(const TicEvent& tic) {
    std::printf("{\"type\":\"tic\",\"tic\":%" PRId32 ",\"ms\":%u,\"slots\":[%s],\"commands\":[",
                tic.tic, tic.ms, SlotList(tic.mask).c_str());
    bool first = true;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (((tic.mask >> s) & 1) == 0) continue;
        std::printf("%s\"%s\"", first ? "" : ",",
                    Hex(tic.commands[static_cast<size_t>(s)]).c_str());
        first = false;
    }
    std::printf("]}\n");
}

int Dump(const LoadedRecord& r, bool ranged, int64_t from, int64_t to) {
    if (ranged) {
        for (const TicEvent& tic : r.tics)
            if (tic.tic >= from && tic.tic <= to) DumpTic(tic);
        return kToolOk;
    }
    if (r.has_header) {
        const HeaderEvent& h = r.header;
        std::printf(
            "{\"type\":\"header\",\"format\":\"%u.%u\",\"server_version\":\"%s\",\"start_time\":"
            "%" PRId64
            ",\"start_utc\":\"%s\",\"port\":%u,\"players\":%u,\"extra_tics\":%u,\"addresses\":%s,"
            "\"setup\":\"%s\"}\n",
            r.major, r.minor, JsonText(h.version).c_str(), h.start_time, Utc(h.start_time).c_str(),
            h.port, h.players, h.extra_tics, (h.flags & kHeaderNoAddresses) ? "false" : "true",
            Hex(h.setup).c_str());
    }
    for (const WadEvent& wad : r.wads) {
        std::printf("{\"type\":\"wad\",\"name\":\"%s\"", JsonText(wad.name).c_str());
        if (wad.has_url) std::printf(",\"url\":\"%s\"", JsonText(wad.url).c_str());
        std::printf("}\n");
    }
    for (const LoadedRecord::Item& item : r.order) {
        switch (item.type) {
            case BLK_JOIN: {
                const JoinEvent& e = r.joins[item.index];
                std::printf("{\"type\":\"join\",\"ms\":%u,\"slot\":%d", e.ms, e.slot);
                if (e.has_address) std::printf(",\"address\":\"%s\"", Address(e).c_str());
                std::printf("}\n");
                break;
            }
            case BLK_LEAVE: {
                const LeaveEvent& e = r.leaves[item.index];
                std::printf("{\"type\":\"leave\",\"ms\":%u,\"slot\":%d,\"reason\":\"%s\"}\n", e.ms,
                            e.slot, LeaveReasonName(e.reason));
                break;
            }
            case BLK_START:
                std::printf("{\"type\":\"start\",\"ms\":%u,\"slots\":[%s]}\n", r.start.ms,
                            SlotList(r.start.mask).c_str());
                break;
            case BLK_TICS: DumpTic(r.tics[item.index]); break;
            case BLK_QUIT: {
                const QuitEvent& e = r.quits[item.index];
                std::printf("{\"type\":\"quit\",\"ms\":%u,\"slot\":%d,\"kind\":\"%s\",\"leave_"
                            "tic\":%" PRId32 ",\"packet\":\"%s\"}\n",
                            e.ms, e.slot, QuitKindName(e.kind), e.leave_tic, Hex(e.packet).c_str());
                break;
            }
            case BLK_MISC: {
                const MiscEvent& e = r.misc[item.index];
                std::printf("{\"type\":\"misc\",\"ms\":%u,\"slot\":%d,\"packet\":\"%s\"}\n", e.ms,
                            e.slot, Hex(e.packet).c_str());
                break;
            }
            case BLK_END:
                std::printf("{\"type\":\"end\",\"ms\":%u,\"game\":%s,\"tics\":%" PRId32
                            ",\"resends\":%u,\"text\":\"%s\"}\n",
                            r.end.ms, r.end.game_ran ? "true" : "false", r.end.tics, r.end.resends,
                            JsonText(r.end.text).c_str());
                break;
            case BLK_LOST:
                std::printf(
                    "{\"type\":\"lost\",\"ms\":%u,\"reason\":\"disk fell behind\",\"tics\":%" PRId32
                    "}\n",
                    r.lost_event.ms, r.lost_event.tics);
                break;
            default: break;
        }
    }
    if (!RecordComplete(r)) std::fprintf(stderr, "lumdra_record: %s\n", Completeness(r).c_str());
    return kToolOk;
}

// "A-B" with 0 <= A <= B.
bool ParseTicRange(const char* text, int64_t& from, int64_t& to) {
    char* end = nullptr;
    errno = 0;
    long long a = std::strtoll(text, &end, 10);
    if (end == text || *end != '-' || errno != 0) return false;
    const char* second = end + 1;
    long long b = std::strtoll(second, &end, 10);
    if (end == second || *end != '\0' || errno != 0) return false;
    if (a < 0 || b < a) return false;
    from = a;
    to = b;
    return true;
}

bool ParseNumber(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Con_Init();
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", kUsage);
        return kToolOk;
    }
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("lumdra_record %s\n", LUMDRA_VERSION);
        return kToolOk;
    }
    if (argc < 3) return UsageError("name a command and a record FILE");
    std::string_view command = argv[1];
    if (command != "show" && command != "dump" && command != "verify" && command != "replay")
        return UsageError("the command is show, dump, verify or replay");

    bool ranged = false;
    int64_t from = 0, to = 0;
    ReplayOptions replay;
    const char* path = nullptr;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        double number = 0;
        if (arg == "--tics" && command == "dump" && has_value) {
            if (!ParseTicRange(argv[++i], from, to))
                return UsageError("--tics takes A-B, 0 <= A <= B");
            ranged = true;
        } else if (arg == "--port" && command == "replay" && has_value) {
            if (!ParseNumber(argv[++i], 0, 65535, number))
                return UsageError("--port takes 0 to 65535");
            replay.port = static_cast<uint16_t>(number);
        } else if (arg == "--speed" && command == "replay" && has_value) {
            if (!ParseNumber(argv[++i], 0, 1000, number))
                return UsageError("--speed takes 0 to 1000");
            replay.speed = number;
        } else if (arg == "--clients" && command == "replay" && has_value) {
            if (!ParseNumber(argv[++i], 1, kMaxSlots, number) || number != static_cast<int>(number))
                return UsageError("--clients takes 1 to 4");
            replay.clients = static_cast<int>(number);
        } else if (arg == "--bind" && command == "replay" && has_value) {
            PeerAddress address;
            if (!ParseIPAddress(argv[++i], address))
                return UsageError("--bind takes an IPv4 or IPv6 address");
            replay.bind = address;
        } else if (!arg.empty() && arg[0] == '-') {
            std::string what =
                "unknown option " + std::string(arg) + " for " + std::string(command);
            return UsageError(what.c_str());
        } else if (path == nullptr) {
            path = argv[i];
        } else {
            return UsageError("name one record FILE");
        }
    }
    if (path == nullptr) return UsageError("name a record FILE");

    std::vector<uint8_t> bytes;
    if (int error = 0; !ReadRecordFile(path, bytes, error)) {
        std::fprintf(stderr, "lumdra_record: %s: %s\n", path, std::strerror(error));
        return kToolUnreadable;
    }
    LoadedRecord record = LoadRecord(bytes);
    if (record.open != RecordOpen::kOk) {
        std::fprintf(stderr, "lumdra_record: %s: %s\n", path,
                     record.open == RecordOpen::kNotRecord
                         ? "not a game record"
                         : "a record of a newer format major version than this reader knows");
        return kToolUnreadable;
    }
    if (command == "show") return Show(record, path);
    if (command == "dump") return Dump(record, ranged, from, to);
    if (command == "replay") return ReplayRecord(record, replay);
    RecordVerdict verdict = VerifyRecord(record);
    if (verdict.status == kToolOk) std::printf("%s: %s\n", path, verdict.why.c_str());
    else std::fprintf(stderr, "%s: %s\n", path, verdict.why.c_str());
    return verdict.status;
}
