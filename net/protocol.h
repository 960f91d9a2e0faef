// The wire format: the one place that says where every byte of every packet
// lives. Multi-byte integers are little-endian on the wire; they are read and
// written byte by byte through the helpers below, so the host's byte order and
// alignment never matter. Callers check a packet's length before reading a
// field from it (HasBytes).
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

// Capacity of the transport's packet object and of the receive buffer.
inline constexpr size_t kMaxPacketLength = 10000;

// Player slots are numbered 0 .. kMaxSlots-1 in every slot byte; a game has
// at most this many players.
inline constexpr int kMaxSlots = 4;

// ---- PacketHeader: 8 bytes at the start of every packet, read field by field ----
inline constexpr size_t OFS_CHECKSUM = 0;   // u8: sum of bytes 1..end, mod 256
inline constexpr size_t OFS_TYPE = 1;       // u8: PacketType
inline constexpr size_t OFS_RESERVED0 = 2;  // u8: written as 0
inline constexpr size_t OFS_RESERVED1 = 3;  // u8: written as 0
inline constexpr size_t OFS_TIC = 4;        // i32: meaning depends on the type
inline constexpr size_t kHeaderLength = 8;

enum PacketType : uint8_t {
    PKT_JOIN = 0,
    PKT_SETUP = 1,
    PKT_GO = 2,
    PKT_CLIENT_TICS = 3,
    PKT_SERVER_TICS = 4,
    PKT_RESEND = 5,
    PKT_MISC = 6,
    PKT_QUIT = 7,
    PKT_SHUTDOWN = 8,
    PKT_WAD = 9,
    PKT_BACKOFF = 10,
};

// One player's command for one tic: 8 opaque bytes, never looked inside.
inline constexpr size_t kTicCommandLength = 8;
using TicCommand = std::array<uint8_t, kTicCommandLength>;

// ---- Bodies (offsets from the start of the packet) ----
// PKT_JOIN: i16 requested slot; outside 0..kMaxSlots-1 asks for any free slot.
inline constexpr size_t JOIN_SLOT = 8;
inline constexpr size_t kJoinLength = 10;

// PKT_SETUP: the SetupRecord, then the wad names, each zero-terminated. The
// record's last byte (its first wad-name byte) is also where the names begin.
inline constexpr size_t SETUP_RECORD = 8;
inline constexpr size_t SETUP_WAD_NAMES = 82;
inline constexpr size_t kSetupMinLength = 83;

// PKT_GO from a client: u8 sender's slot. From the server: header only.
inline constexpr size_t GO_SLOT = 8;
inline constexpr size_t kGoLength = 9;

// PKT_CLIENT_TICS: u8 count n, u8 sender's slot, n commands for consecutive
// tics starting at the header tic.
inline constexpr size_t CLIENT_TICS_COUNT = 8;
inline constexpr size_t CLIENT_TICS_SLOT = 9;
inline constexpr size_t CLIENT_TICS_COMMANDS = 10;

// PKT_SERVER_TICS: u8 tic count, then per tic a u8 entry count k and k
// entries of (u8 slot, 8-byte command), slots ascending.
inline constexpr size_t SERVER_TICS_COUNT = 8;
inline constexpr size_t SERVER_TICS_GROUPS = 9;
inline constexpr int kMaxTicsPerPacket = 128;
inline constexpr size_t kServerTicsEntryLength = 1 + kTicCommandLength;

// PKT_RESEND from a client: u8 sender's slot; the header tic is where to
// resend from. From the server: header only, tic = next tic expected.
inline constexpr size_t RESEND_SLOT = 8;
inline constexpr size_t kResendLength = 9;

// PKT_MISC: u8 sender's slot at offset 9; everything else is opaque.
inline constexpr size_t MISC_SLOT = 9;
inline constexpr size_t kMiscMinLength = 10;

// PKT_QUIT: u8 sender's slot; the header tic is the tic the player leaves at.
inline constexpr size_t QUIT_SLOT = 8;
inline constexpr size_t kQuitLength = 9;

// PKT_WAD request: u8 slot (must be free), zero-terminated name at 9.
// Found reply: name and URL, each zero-terminated, from offset 8.
// Not-found reply: the request's first 9 bytes with byte 8 set to 0.
inline constexpr size_t WAD_SLOT = 8;
inline constexpr size_t WAD_REQUEST_NAME = 9;
inline constexpr size_t WAD_REPLY_NAME = 8;
inline constexpr size_t kWadRequestMinLength = 9;
inline constexpr size_t kWadEmptyReplyLength = 9;

// PKT_SHUTDOWN, PKT_BACKOFF, server PKT_GO and server PKT_RESEND: header only.

// ---- The packet types, one row each ----
// Who may send a type to the server.
enum class TakenFrom : uint8_t {
    kNobody,            // the server does not take it from clients
    kSlotHolder,        // only from the address of a slot that is not free
    kAnyoneBeforeGame,  // from any address before the game; after it, as kSlotHolder
    kAnyone,            // from any address (a wad request asks before joining)
};

struct PacketTypeRow {
    uint8_t type;
    const char* name;  // as the code spells it, in drop lines and the dissector
    // The shortest the server takes, up to the type's last fixed field: the
    // dispatch drops a shorter one before its handler runs, so handlers
    // read those fields unchecked. 0 for a type the server does not take.
    // Bounds that depend on the body (the commands a PKT_CLIENT_TICS counts,
    // the end of a wad name) stay with the handler.
    size_t min_length;
    TakenFrom taken_from;
};

inline constexpr int kPacketTypeCount = PKT_BACKOFF + 1;

// Row t is type t.
inline constexpr std::array<PacketTypeRow, kPacketTypeCount> kPacketTypes = {{
    {PKT_JOIN, "PKT_JOIN", kJoinLength, TakenFrom::kAnyoneBeforeGame},
    {PKT_SETUP, "PKT_SETUP", 0, TakenFrom::kNobody},
    {PKT_GO, "PKT_GO", kGoLength, TakenFrom::kSlotHolder},
    {PKT_CLIENT_TICS, "PKT_CLIENT_TICS", CLIENT_TICS_COMMANDS, TakenFrom::kSlotHolder},
    {PKT_SERVER_TICS, "PKT_SERVER_TICS", 0, TakenFrom::kNobody},
    {PKT_RESEND, "PKT_RESEND", kResendLength, TakenFrom::kSlotHolder},
    {PKT_MISC, "PKT_MISC", kMiscMinLength, TakenFrom::kSlotHolder},
    {PKT_QUIT, "PKT_QUIT", kQuitLength, TakenFrom::kSlotHolder},
    {PKT_SHUTDOWN, "PKT_SHUTDOWN", 0, TakenFrom::kNobody},
    {PKT_WAD, "PKT_WAD", kWadRequestMinLength, TakenFrom::kAnyone},
    {PKT_BACKOFF, "PKT_BACKOFF", 0, TakenFrom::kNobody},
}};

// The row of a type byte; nullptr for a byte that names no type.
inline constexpr const PacketTypeRow* PacketTypeOf(int type) {
    return type >= 0 && type < kPacketTypeCount ? &kPacketTypes[static_cast<size_t>(type)]
                                                : nullptr;
}

// The row's minimum length; 0 for a byte that names no type.
inline constexpr size_t MinPacketLength(uint8_t type) {
    const PacketTypeRow* row = PacketTypeOf(type);
    return row != nullptr ? row->min_length : 0;
}

// Whether a sender that holds no slot may send the type (`in_game`: the game
// has begun). Anything else from such a sender counts as from a stranger.
inline constexpr bool StrangerMaySend(uint8_t type, bool in_game) {
    const PacketTypeRow* row = PacketTypeOf(type);
    if (row == nullptr) return false;
    return row->taken_from == TakenFrom::kAnyone ||
           (row->taken_from == TakenFrom::kAnyoneBeforeGame && !in_game);
}

// The length of a PKT_SETUP whose wad names, with their zero bytes, take
// `name_bytes`: the fixed part, the names and the list's closing zero.
inline constexpr size_t SetupPacketLength(size_t name_bytes) {
    return kSetupMinLength + name_bytes;
}

// The length of a found PKT_WAD reply: header, name and URL, each ending in
// a zero byte.
inline constexpr size_t WadReplyLength(size_t name_length, size_t url_length) {
    return WAD_REPLY_NAME + name_length + 1 + url_length + 1;
}

// ---- SetupRecord: 75 bytes, the game description sent with every join ----
inline constexpr size_t kSetupRecordLength = 75;
inline constexpr size_t SR_PLAYERS = 0;
inline constexpr size_t SR_YOUR_PLAYER = 1;
inline constexpr size_t SR_SKILL = 2;
inline constexpr size_t SR_OPT_E = 3;
inline constexpr size_t SR_OPT_L = 4;
inline constexpr size_t SR_MODE = 5;
inline constexpr size_t SR_COMPATIBILITY_LEVEL = 6;
inline constexpr size_t SR_OPT_T = 7;
inline constexpr size_t SR_EXTRA_TICS = 8;
inline constexpr size_t SR_GAME_OPTIONS = 9;
inline constexpr size_t kGameOptionCount = 64;
inline constexpr size_t SR_WAD_COUNT = 73;
inline constexpr size_t SR_WAD_NAMES = 74;

// Option bytes with a fixed meaning.
inline constexpr size_t OPTION_FLAG_R = 6;      // -r
inline constexpr size_t OPTION_FLAG_F = 7;      // -f
inline constexpr size_t OPTION_FLAG_N = 8;      // -n
inline constexpr size_t OPTION_TIMESTAMP = 10;  // 10..13: start time, MSB first

constexpr std::array<uint8_t, kGameOptionCount> DefaultGameOptions() {
    std::array<uint8_t, kGameOptionCount> options{};
    for (size_t i : {0, 1, 3, 5, 9, 14, 21, 22, 23, 24}) options[i] = 1;
    options[19] = 128;
    return options;
}

struct SetupRecord {
    uint8_t players = 2;
    uint8_t your_player = 0;
    uint8_t skill = 1;
    uint8_t opt_e = 1;
    uint8_t opt_l = 1;
    uint8_t mode = 0;
    uint8_t compatibility_level = 17;
    uint8_t opt_t = 1;
    uint8_t extra_tics = 0;
    std::array<uint8_t, kGameOptionCount> game_options = DefaultGameOptions();
    uint8_t wad_count = 0;
    uint8_t wad_names = 0;
};

// ---- Field access ----
inline bool HasBytes(size_t length, size_t offset, size_t width) {
    return offset <= length && width <= length - offset;
}

inline uint8_t GetU8(std::span<const uint8_t> p, size_t off) { return p[off]; }

inline int16_t GetI16(std::span<const uint8_t> p, size_t off) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[off] | (p[off + 1] << 8)));
}

inline int32_t GetI32(std::span<const uint8_t> p, size_t off) {
    uint32_t v = static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8) |
                 (static_cast<uint32_t>(p[off + 2]) << 16) |
                 (static_cast<uint32_t>(p[off + 3]) << 24);
    return static_cast<int32_t>(v);
}

inline void PutU8(std::span<uint8_t> p, size_t off, uint8_t v) { p[off] = v; }

inline void PutI16(std::span<uint8_t> p, size_t off, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    p[off] = static_cast<uint8_t>(u);
    p[off + 1] = static_cast<uint8_t>(u >> 8);
}

inline void PutI32(std::span<uint8_t> p, size_t off, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (size_t i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(u >> (8 * i));
}

// Writes a header with reserved bytes 0; the checksum is left for the sender.
inline void PutHeader(std::span<uint8_t> p, uint8_t type, int32_t tic) {
    p[OFS_CHECKSUM] = 0;
    p[OFS_TYPE] = type;
    p[OFS_RESERVED0] = 0;
    p[OFS_RESERVED1] = 0;
    PutI32(p, OFS_TIC, tic);
}

// Sum of every byte after the checksum byte, wrapping at 256.
inline uint8_t PacketChecksum(std::span<const uint8_t> packet) {
    uint8_t sum = 0;
    for (size_t i = 1; i < packet.size(); ++i) sum = static_cast<uint8_t>(sum + packet[i]);
    return sum;
}

// Whether a received datagram (at least one byte) carries its checksum in
// byte 0; the byte is cleared either way, as the handlers see it.
inline bool TakeChecksum(std::span<uint8_t> datagram) {
    uint8_t received = datagram[0];
    datagram[0] = 0;
    return PacketChecksum(datagram) == received;
}

// Writes the record's 75 bytes at the start of `out`.
inline void PutSetupRecord(std::span<uint8_t> out, const SetupRecord& r) {
    out[SR_PLAYERS] = r.players;
    out[SR_YOUR_PLAYER] = r.your_player;
    out[SR_SKILL] = r.skill;
    out[SR_OPT_E] = r.opt_e;
    out[SR_OPT_L] = r.opt_l;
    out[SR_MODE] = r.mode;
    out[SR_COMPATIBILITY_LEVEL] = r.compatibility_level;
    out[SR_OPT_T] = r.opt_t;
    out[SR_EXTRA_TICS] = r.extra_tics;
    for (size_t i = 0; i < kGameOptionCount; ++i) out[SR_GAME_OPTIONS + i] = r.game_options[i];
    out[SR_WAD_COUNT] = r.wad_count;
    out[SR_WAD_NAMES] = r.wad_names;
}

// Stores the low 32 bits of the start time in option bytes 10..13, most
// significant byte first.
inline void PutStartTimeStamp(SetupRecord& r, int64_t seconds) {
    uint32_t t = static_cast<uint32_t>(seconds);
    for (size_t i = 0; i < 4; ++i)
        r.game_options[OPTION_TIMESTAMP + i] = static_cast<uint8_t>(t >> (24 - 8 * i));
}
