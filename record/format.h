// The game record's file format: the one place that says where every byte
// of a record file lives. docs/record-format.md describes it for people who
// write readers of their own.
//
// A file is a 12-byte file header followed by blocks. Every multi-byte
// integer is little-endian, read and written byte by byte through the
// helpers below. A block is
//   u8 type, u8 flags (0), u16 body length L, L body bytes,
//   u32 CRC-32 (RecordCrc below) of the 4 + L bytes before it.
// A file cut short ends in a block whose bytes or checksum are missing: a
// reader stops there, keeping every whole block before it. A reader skips
// a block of a type it does not know, and reads only the fields it knows
// of a block longer than it expects: later minor versions add fields at a
// body's end and new block types, never change what is there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/protocol.h"

// ---- File header: 12 bytes ----
inline constexpr std::array<uint8_t, 8> kRecordMagic = {'L', 'U', 'M', 'D', 'R', 'E', 'C', 0x1a};
inline constexpr size_t FH_MAGIC = 0;
inline constexpr size_t FH_MAJOR = 8;   // u16: a reader refuses a major it does not know
inline constexpr size_t FH_MINOR = 10;  // u16: additions only; readers of the same major read it
inline constexpr size_t kFileHeaderLength = 12;
inline constexpr uint16_t kRecordMajor = 1;
inline constexpr uint16_t kRecordMinor = 0;

// ---- Block frame ----
inline constexpr size_t BK_TYPE = 0;    // u8: BlockType
inline constexpr size_t BK_FLAGS = 1;   // u8: written as 0
inline constexpr size_t BK_LENGTH = 2;  // u16: body length
inline constexpr size_t BK_BODY = 4;
inline constexpr size_t kBlockFrameLength = 8;  // the 4 bytes before the body and the CRC after
inline constexpr size_t kMaxBlockBody = 65535;

enum BlockType : uint8_t {
    BLK_HEADER = 1,  // first block: the game as the server was set up
    BLK_JOIN = 2,    // a client was given a slot
    BLK_LEAVE = 3,   // a slot was freed before the game began
    BLK_START = 4,   // the game began
    BLK_TICS = 5,    // tics as first relayed, consecutive
    BLK_QUIT = 6,    // a player left the game (quit or time-out), or a quit relayed again
    BLK_MISC = 7,    // a PKT_MISC relayed
    BLK_END = 8,     // the server ended; a file without one is incomplete
    BLK_LOST = 9,    // recording stopped early; what follows is missing
    BLK_WAD = 10,    // one wad of the header's list, with its URL
};

// Every event block's body begins with u32 milliseconds since the record
// was opened.
inline constexpr size_t EV_TIME = 0;

// BLK_HEADER: i64 start time (seconds since 1970, UTC), u16 port, u8 player
// count, u8 extra tics, u8 flags, u8 version length n, n bytes of the
// server's version, u16 setup length m, m bytes of PKT_SETUP from offset 8
// as sent to slot 0 (slot s gets it with its byte SR_YOUR_PLAYER = s). The
// wads, with their URLs, follow as BLK_WAD blocks in command-line order.
inline constexpr size_t HD_START_TIME = 0;
inline constexpr size_t HD_PORT = 8;
inline constexpr size_t HD_PLAYERS = 10;
inline constexpr size_t HD_EXTRA_TICS = 11;
inline constexpr size_t HD_FLAGS = 12;
inline constexpr size_t HD_VERSION_LENGTH = 13;
inline constexpr size_t HD_VERSION = 14;
inline constexpr uint8_t kHeaderNoAddresses = 1;  // joins carry no address

// BLK_WAD (no time): u16 name length, name, u8 has-URL, u16 URL length, URL.

// BLK_JOIN: time, u8 slot, u8 has-address, then (when it has) 16 bytes of
// IPv6 address (IPv4 as ::ffff:a.b.c.d) and u16 port.
inline constexpr size_t JN_SLOT = 4;
inline constexpr size_t JN_HAS_ADDRESS = 5;
inline constexpr size_t JN_ADDRESS = 6;
inline constexpr size_t JN_PORT = 22;
inline constexpr size_t kJoinBodyShort = 6;
inline constexpr size_t kJoinBodyLong = 24;

// BLK_LEAVE: time, u8 slot, u8 LeaveReason.
inline constexpr size_t LV_SLOT = 4;
inline constexpr size_t LV_REASON = 5;
inline constexpr size_t kLeaveBody = 6;
enum LeaveReason : uint8_t {
    LEAVE_PULLED_OUT = 1,   // its PKT_QUIT before the game
    LEAVE_UNCONFIRMED = 2,  // silent through a confirmation window
    LEAVE_IDLE = 3,         // silent past the idle limit in the lobby
};

// BLK_START: time, u8 mask of the slots playing (bit s for slot s).
inline constexpr size_t ST_MASK = 4;
inline constexpr size_t kStartBody = 5;

// BLK_TICS: time, i32 first tic, then one entry per tic: u16 milliseconds
// after the block's time, u8 mask of the slots relayed at that tic, and
// each of those slots' 8-byte command in ascending slot order.
inline constexpr size_t TC_FIRST_TIC = 4;
inline constexpr size_t TC_ENTRIES = 8;
inline constexpr size_t TE_DELAY = 0;
inline constexpr size_t TE_MASK = 2;
inline constexpr size_t TE_COMMANDS = 3;

// BLK_QUIT: time, u8 slot, u8 QuitKind, i32 leave tic (the first tic no
// longer relayed for the slot), then the packet relayed to everyone as it
// was sent, checksum byte 0 (nothing when none was: the last one out).
inline constexpr size_t QT_SLOT = 4;
inline constexpr size_t QT_KIND = 5;
inline constexpr size_t QT_LEAVE_TIC = 6;
inline constexpr size_t QT_PACKET = 10;
enum QuitKind : uint8_t {
    QUIT_PACKET = 1,    // the player's PKT_QUIT
    QUIT_TIMEOUT = 2,   // silent past the idle limit
    QUIT_REPEATED = 3,  // a later quit, relayed again; changes nothing
};

// BLK_MISC: time, u8 slot, then the packet relayed, checksum byte 0.
inline constexpr size_t MS_SLOT = 4;
inline constexpr size_t MS_PACKET = 5;

// BLK_END: time, u8 1 when a game ran, i32 tics recorded, u32 resends
// served, u16 text length, the text of the "Game over:" line after
// "Game over: " (empty without a game).
inline constexpr size_t EN_GAME_RAN = 4;
inline constexpr size_t EN_TICS = 5;
inline constexpr size_t EN_RESENDS = 9;
inline constexpr size_t EN_TEXT_LENGTH = 13;
inline constexpr size_t EN_TEXT = 15;

// BLK_LOST: time, u8 LostReason, i32 tics recorded before it.
inline constexpr size_t LS_REASON = 4;
inline constexpr size_t LS_TICS = 5;
inline constexpr size_t kLostBody = 9;
enum LostReason : uint8_t {
    LOST_TOO_SLOW = 1,  // the disk fell behind by more than the buffers hold
};

// ---- Field access beyond net/protocol.h's ----
inline uint16_t GetU16(std::span<const uint8_t> p, size_t off) {
    return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}
inline uint32_t GetU32(std::span<const uint8_t> p, size_t off) {
    return static_cast<uint32_t>(GetI32(p, off));
}
inline int64_t GetI64(std::span<const uint8_t> p, size_t off) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[off + i]) << (8 * i);
    return static_cast<int64_t>(v);
}
inline void PutU16(std::span<uint8_t> p, size_t off, uint16_t v) {
    PutI16(p, off, static_cast<int16_t>(v));
}
inline void PutU32(std::span<uint8_t> p, size_t off, uint32_t v) {
    PutI32(p, off, static_cast<int32_t>(v));
}
inline void PutI64(std::span<uint8_t> p, size_t off, int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    for (size_t i = 0; i < 8; ++i) p[off + i] = static_cast<uint8_t>(u >> (8 * i));
}

// The CRC-32 of `bytes`: the one of zlib and PNG (reflected polynomial
// 0xEDB88320, initial and final value 0xFFFFFFFF), so any reader's library
// checks it. A table of 256 entries, made when compiling; a block is
// checked once as it is written and once as it is read.
inline constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();
inline uint32_t RecordCrc(std::span<const uint8_t> bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Slots in a mask, and bytes a tic entry with that mask takes.
inline int MaskSlots(uint8_t mask) {
    int n = 0;
    for (int s = 0; s < kMaxSlots; ++s) n += (mask >> s) & 1;
    return n;
}
inline size_t TicEntryLength(uint8_t mask) {
    return TE_COMMANDS + static_cast<size_t>(MaskSlots(mask)) * kTicCommandLength;
}
