// The game record's writer: what the server relays, appended to a fixed
// buffer as it happens and written out by a thread of its own, so the loop
// never waits for the disk.
//
// Two buffers of kRecordBufferBytes take turns: the loop fills one while the
// writer thread writes the other. A buffer goes to the writer at least once a
// second, when it is half full, and at the end. Nothing is allocated after
// the record is open, whatever the game's length. When the disk falls so far
// behind that both buffers are full, recording stops with a BLK_LOST block;
// when a write fails, it stops there. Either way one warning line says why,
// and the game goes on: the record is then incomplete (it has no BLK_END).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

#include "net/address.h"
#include "net/protocol.h"
#include "record/format.h"

inline constexpr size_t kRecordBufferBytes = 128 * 1024;

// A buffer goes to the writer once it has held data this long.
inline constexpr uint64_t kRecordFlushMs = 1000;

// How soon a pass looks again when the writer was busy at a flush.
inline constexpr uint64_t kRecordRetryMs = 20;

// How long the end of the process waits for the last writes.
inline constexpr uint32_t kRecordCloseWaitMs = 5000;

// What write(2) is for the writer thread; tests put a failing one in.
using RecordWriteFunction = ssize_t (*)(int fd, const void* bytes, size_t length);

struct RecordShared;  // the buffers and what the writer thread shares

// What the record's header says about the game.
struct RecordHeaderInfo {
    int64_t start_time = 0;  // seconds since 1970, UTC
    uint16_t port = 0;
    uint8_t players = 0;
    uint8_t extra_tics = 0;
    bool addresses = true;  // joins carry the client's address
    const char* server_version = "";
    std::span<const uint8_t> setup;  // PKT_SETUP from offset 8, as sent to slot 0
};

struct RecordWad {
    std::string_view name;
    const std::string* url = nullptr;  // none when null
};

struct GameRecord {
    enum class State { kOff, kOn, kStopped };
    State state = State::kOff;
    bool addresses = true;
    uint64_t opened_ms = 0;
    uint64_t pending_since_ms = 0;   // when the filling buffer took its first byte
    uint64_t retry_at_ms = 0;        // the writer was busy: not before this
    size_t tic_block_at = SIZE_MAX;  // where the open BLK_TICS starts, if any
    uint32_t tic_block_ms = 0;
    int32_t next_tic = 0;  // tics below it have been recorded
    std::string path;
    std::shared_ptr<RecordShared> shared;
    // The writer thread ends when the last record owning it goes, closed or
    // not, so a test's record never outlives the test.
    struct Stopper {
        std::shared_ptr<RecordShared> shared;
        Stopper() = default;
        Stopper(Stopper&& other) noexcept : shared(std::move(other.shared)) {}
        Stopper& operator=(Stopper&& other) noexcept;
        ~Stopper();
    } stopper;
};

// The file name for a record: lumdra-<port>-<YYYYmmddTHHMMSSZ>.lrec, with
// -<n> before the suffix for the n-th more in the same second. Built from
// the port and the clock alone.
std::string RecordFileName(uint16_t port, int64_t start_time, int n);

// Creates a new record file in `directory` and writes its header, the wads
// and the file header. On failure prints one warning line and leaves the
// record off; the server goes on unrecorded.
bool OpenRecord(GameRecord& record, const char* directory, const RecordHeaderInfo& info,
                std::span<const RecordWad> wads, uint64_t now_ms,
                RecordWriteFunction write_function = nullptr);

inline bool Recording(const GameRecord& record) { return record.state == GameRecord::State::kOn; }

// The events. Each does nothing unless recording.
void RecordJoin(GameRecord& record, uint64_t now_ms, int slot, const PeerAddress& address);
void RecordLeave(GameRecord& record, uint64_t now_ms, int slot, LeaveReason reason);
void RecordStart(GameRecord& record, uint64_t now_ms, uint8_t mask);
// One tic as relayed: the slots in `mask`, their commands in slot order.
void RecordTic(GameRecord& record, uint64_t now_ms, int32_t tic, uint8_t mask,
               std::span<const TicCommand> commands);
// The tics of a PKT_SERVER_TICS as sent, `length` bytes: those not yet
// recorded are.
void RecordSentTics(GameRecord& record, uint64_t now_ms, std::span<const uint8_t> packet);
// `packet` empty when the quit was not relayed.
void RecordQuit(GameRecord& record, uint64_t now_ms, int slot, QuitKind kind, int32_t leave_tic,
                std::span<const uint8_t> packet);
void RecordMisc(GameRecord& record, uint64_t now_ms, int slot, std::span<const uint8_t> packet);

// Once a pass: hands a buffer to the writer when one is due, and says once
// why recording stopped when it has.
void RecordPass(GameRecord& record, uint64_t now_ms);

// When RecordPass has work next (on the I_Milliseconds clock); UINT64_MAX
// when nothing is pending. A failed write is seen at the next pass.
uint64_t RecordDueAt(const GameRecord& record);

// The BLK_END: whether a game ran, the tics recorded, the resends served and
// the "Game over:" line's text after "Game over: ". Handed to the writer.
void EndRecord(GameRecord& record, uint64_t now_ms, bool game_ran, uint32_t resends,
               std::string_view text);

// Waits at most `wait_ms` for the writer to finish and close the file.
void CloseRecord(GameRecord& record, uint32_t wait_ms = kRecordCloseWaitMs);
