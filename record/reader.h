// Reads game records: the blocks of a file held in memory, each byte read
// checked against the file's length and each field against its block's.
// A reader of this major version reads any minor: it skips block types it
// does not know and the tail of a body longer than the fields it knows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"
#include "net/protocol.h"
#include "record/format.h"

enum class RecordOpen {
    kOk,
    kNotRecord,   // shorter than the file header, or not the magic
    kNewerMajor,  // a major version this reader does not know
};

// Why reading stopped.
enum class RecordStop {
    kEndOfFile,    // after a whole block, at the file's end
    kCut,          // a block's bytes or checksum run past the file's end
    kBadChecksum,  // a whole block whose checksum is wrong
};

struct RecordBlock {
    uint8_t type = 0;
    size_t offset = 0;  // of the block's first byte in the file
    std::span<const uint8_t> body;
};

struct RecordCursor {
    std::span<const uint8_t> file;
    size_t at = kFileHeaderLength;
    RecordStop stop = RecordStop::kEndOfFile;
};

RecordOpen CheckFileHeader(std::span<const uint8_t> file, uint16_t& major, uint16_t& minor);

// The next whole block with a good checksum; false at the end, with
// cursor.stop saying why and cursor.at where.
bool NextRecordBlock(RecordCursor& cursor, RecordBlock& block);

struct HeaderEvent {
    int64_t start_time = 0;
    uint16_t port = 0;
    uint8_t players = 0;
    uint8_t extra_tics = 0;
    uint8_t flags = 0;
    std::string_view version;
    std::span<const uint8_t> setup;  // PKT_SETUP from offset 8, for slot 0
};
struct WadEvent {
    std::string_view name;
    bool has_url = false;
    std::string_view url;
};
struct JoinEvent {
    uint32_t ms = 0;
    int slot = 0;
    bool has_address = false;
    PeerAddress address;
};
struct LeaveEvent {
    uint32_t ms = 0;
    int slot = 0;
    uint8_t reason = 0;
};
struct StartEvent {
    uint32_t ms = 0;
    uint8_t mask = 0;
};
struct TicEvent {
    int32_t tic = 0;
    uint32_t ms = 0;
    uint8_t mask = 0;
    std::array<TicCommand, kMaxSlots> commands{};  // by slot; zero for slots not in
};
struct QuitEvent {
    uint32_t ms = 0;
    int slot = 0;
    uint8_t kind = 0;
    int32_t leave_tic = 0;
    std::span<const uint8_t> packet;  // empty: not relayed
};
struct MiscEvent {
    uint32_t ms = 0;
    int slot = 0;
    std::span<const uint8_t> packet;
};
struct EndEvent {
    uint32_t ms = 0;
    bool game_ran = false;
    int32_t tics = 0;
    uint32_t resends = 0;
    std::string_view text;
};
struct LostEvent {
    uint32_t ms = 0;
    uint8_t reason = 0;
    int32_t tics = 0;
};

// Each takes a block's body and reads the fields it knows; false when the
// body is too short for them or a value is impossible (a setup or a packet
// longer than a datagram is).
bool DecodeHeader(std::span<const uint8_t> body, HeaderEvent& out);
bool DecodeWad(std::span<const uint8_t> body, WadEvent& out);
bool DecodeJoin(std::span<const uint8_t> body, JoinEvent& out);
bool DecodeLeave(std::span<const uint8_t> body, LeaveEvent& out);
bool DecodeStart(std::span<const uint8_t> body, StartEvent& out);
bool DecodeQuit(std::span<const uint8_t> body, QuitEvent& out);
bool DecodeMisc(std::span<const uint8_t> body, MiscEvent& out);
bool DecodeEnd(std::span<const uint8_t> body, EndEvent& out);
bool DecodeLost(std::span<const uint8_t> body, LostEvent& out);

// The tics of a BLK_TICS, one at a time.
struct TicCursor {
    std::span<const uint8_t> body;
    size_t at = TC_ENTRIES;
    int32_t next_tic = 0;
    uint32_t ms = 0;
    bool malformed = false;  // an entry runs past the body's end
};
bool StartTics(std::span<const uint8_t> body, TicCursor& cursor);
// The next tic; false at the body's end or at a malformed entry.
bool NextTic(TicCursor& cursor, TicEvent& out);

// A whole record, for the tools: each event in order, with views into the
// file's bytes (which must outlive it).
struct LoadedRecord {
    RecordOpen open = RecordOpen::kNotRecord;
    uint16_t major = 0, minor = 0;
    RecordStop stop = RecordStop::kEndOfFile;
    size_t stop_offset = 0;  // where reading stopped
    size_t blocks = 0;
    size_t unknown_blocks = 0;  // of types this reader does not know, skipped
    std::string malformed;      // the first malformed block, said; empty if none
    bool has_header = false;
    HeaderEvent header;
    std::vector<WadEvent> wads;
    std::vector<JoinEvent> joins;
    std::vector<LeaveEvent> leaves;
    bool started = false;
    StartEvent start;
    std::vector<TicEvent> tics;
    std::vector<QuitEvent> quits;
    std::vector<MiscEvent> misc;
    bool ended = false;
    EndEvent end;
    bool lost = false;
    LostEvent lost_event;
    // Every event in file order: its block type and its index in the vector
    // of that type (a tic's index in `tics`).
    struct Item {
        uint8_t type;
        size_t index;
    };
    std::vector<Item> order;
};

LoadedRecord LoadRecord(std::span<const uint8_t> file);

// A whole file's bytes; false with `error` (an errno) when it cannot be read.
bool ReadRecordFile(const char* path, std::vector<uint8_t>& bytes, int& error);

// Whether the record holds everything: read to its end, not cut, every
// block whole, and ended with BLK_END.
inline bool RecordComplete(const LoadedRecord& r) {
    return r.open == RecordOpen::kOk && r.stop == RecordStop::kEndOfFile && r.ended && !r.lost;
}
