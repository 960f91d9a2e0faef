// ServerSettings: everything the command line and the configuration file
// decide, filled before the loop starts and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/protocol.h"

inline constexpr uint16_t kDefaultPort = 5030;
inline constexpr int kDefaultPlayerCount = 2;

// One -w entry: a wad file name and, optionally, where to download it.
struct WadEntry {
    std::string name;
    std::optional<std::string> url;  // present but empty after "name,"
};

// The length of the PKT_SETUP every join is answered with: its wad names
// follow the fixed part.
inline size_t SetupPacketLength(const std::vector<WadEntry>& wads) {
    size_t names = 0;
    for (const WadEntry& wad : wads) names += wad.name.size() + 1;
    return SetupPacketLength(names);
}

// The length of the PKT_WAD reply that names `wad` and its URL.
inline size_t WadReplyLength(const WadEntry& wad) {
    return WadReplyLength(wad.name.size(), wad.url ? wad.url->size() : 0);
}

struct ServerSettings {
    uint16_t port = kDefaultPort;  // 0: scan upwards from 1024
    int player_count = kDefaultPlayerCount;
    int extra_tics = 0;          // already-sent tics repeated per packet
    int t_value = 1;             // copied into setup.opt_t
    int idle_limit_seconds = 0;  // -T: silence that ends a player's game; 0 is off
    int slots_per_host = 0;      // -H: slots one host may hold before the game; 0 is off
    std::optional<PeerAddress> bind_address;  // -b: the local address (port unused); else 0.0.0.0
    std::vector<WadEntry> wads;               // command-line order
    bool info_only = false;                   // -h or -V printed: start-up ends, status 0
    int verbosity = 0;                        // raised by each -v; the console sink is given it
    SetupRecord setup;                        // sent to every joining client
};
