#include "record/writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <semaphore>
#include <thread>
#include <vector>

#include "console/console.h"

// The writer needs little stack: a write loop.
constexpr size_t kWriterStackBytes = 64 * 1024;

// Space kept free in every buffer for the BLK_LOST that ends a record the
// disk could not keep up with.
constexpr size_t kLostBlockLength = kBlockFrameLength + kLostBody;

struct RecordShared {
    std::array<std::array<uint8_t, kRecordBufferBytes>, 2> buffers;
    int filling = 0;  // the buffer the loop appends to
    size_t fill = 0;  // bytes in it
    int handed = 0;   // the buffer the writer has (while busy)
    size_t handed_length = 0;
    int fd = -1;
    RecordWriteFunction write_function = ::write;
    std::atomic<bool> busy{false};  // the writer has buffers[handed]
    std::atomic<bool> stop{false};  // write what is handed, close and end
    std::atomic<int> error{0};      // errno of the write that failed
    bool warned = false;
    bool lost = false;  // BLK_LOST written: nothing more goes in
    // The loop's calls to the writer: one per hand-off (made only while the
    // writer is idle) and one to stop, so the count stays far below its bound.
    std::counting_semaphore<1024> work{0};
    std::counting_semaphore<1> done{0};  // the writer closed the file
};

namespace {

// Writes the whole span; 0 or the errno that stopped it.
int WriteAll(RecordWriteFunction write_function, int fd, std::span<const uint8_t> bytes) {
    for (int i = 0; !bytes.empty() && i < 1000000; ++i) {
        ssize_t n = write_function(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return bytes.empty() ? 0 : EIO;
}

void WriterLoop(const std::shared_ptr<RecordShared>& shared) {
    for (;;) {
        shared->work.acquire();
        if (shared->busy.load(std::memory_order_acquire)) {
            if (shared->error.load() == 0) {
                std::span<const uint8_t> bytes(
                    shared->buffers[static_cast<size_t>(shared->handed)]);
                int error = WriteAll(shared->write_function, shared->fd,
                                     bytes.first(shared->handed_length));
                if (error != 0) shared->error.store(error);
            }
            shared->busy.store(false, std::memory_order_release);
        }
        if (shared->stop.load(std::memory_order_acquire) &&
            !shared->busy.load(std::memory_order_acquire)) {
            (void)close(shared->fd);
            shared->done.release();
            return;
        }
    }
}

void* WriterThread(void* argument) {
    // Its own share of the buffers, freed when it ends.
    std::unique_ptr<std::shared_ptr<RecordShared>> shared(
        static_cast<std::shared_ptr<RecordShared>*>(argument));
    WriterLoop(*shared);
    return nullptr;
}

// Starts the writer, detached, with every signal blocked so the loop alone
// takes them, on a small stack. False (errno set) when no thread can be made.
bool StartWriter(const std::shared_ptr<RecordShared>& shared) {
    auto share = std::make_unique<std::shared_ptr<RecordShared>>(shared);
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) {
        errno = error;
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWriterStackBytes);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, WriterThread, share.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return false;
    }
    (void)share.release();  // the thread owns it now
    return true;
}

uint32_t Since(const GameRecord& record, uint64_t now_ms) {
    uint64_t ms = now_ms >= record.opened_ms ? now_ms - record.opened_ms : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

std::span<uint8_t> Filling(RecordShared& shared) {
    return shared.buffers[static_cast<size_t>(shared.filling)];
}

// Writes the CRC of the block at `at`, whose body is complete.
void SealBlock(std::span<uint8_t> buffer, size_t at) {
    size_t body = GetU16(buffer, at + BK_LENGTH);
    size_t crc_at = at + BK_BODY + body;
    PutU32(buffer, crc_at, RecordCrc(buffer.subspan(at, BK_BODY + body)));
}

void CloseTicBlock(GameRecord& record) {
    if (record.tic_block_at == SIZE_MAX) return;
    RecordShared& shared = *record.shared;
    std::span<uint8_t> buffer = Filling(shared);
    size_t at = record.tic_block_at;
    PutU16(buffer, at + BK_LENGTH, static_cast<uint16_t>(shared.fill - at - BK_BODY));
    SealBlock(buffer, at);
    shared.fill += 4;
    record.tic_block_at = SIZE_MAX;
}

void Warn(GameRecord& record, const char* why) {
    RecordShared& shared = *record.shared;
    if (shared.warned) return;
    shared.warned = true;
    Con_Warn("Record: %s: %s; the game goes on, its record is incomplete\n", record.path.c_str(),
             why);
}

// Hands the filling buffer to the writer when the writer is free.
bool HandOff(GameRecord& record, uint64_t now_ms) {
    RecordShared& shared = *record.shared;
    if (shared.busy.load(std::memory_order_acquire)) return false;
    CloseTicBlock(record);
    if (shared.fill == 0) return true;
    shared.handed = shared.filling;
    shared.handed_length = shared.fill;
    shared.filling ^= 1;
    shared.fill = 0;
    record.pending_since_ms = now_ms;
    shared.busy.store(true, std::memory_order_release);
    shared.work.release();
    return true;
}

// Ends recording with a BLK_LOST in the room kept for it.
void MarkLost(GameRecord& record, uint64_t now_ms) {
    RecordShared& shared = *record.shared;
    CloseTicBlock(record);
    std::span<uint8_t> buffer = Filling(shared);
    size_t at = shared.fill;
    PutU8(buffer, at + BK_TYPE, BLK_LOST);
    PutU8(buffer, at + BK_FLAGS, 0);
    PutU16(buffer, at + BK_LENGTH, static_cast<uint16_t>(kLostBody));
    std::span<uint8_t> body = buffer.subspan(at + BK_BODY, kLostBody);
    PutU32(body, EV_TIME, Since(record, now_ms));
    PutU8(body, LS_REASON, LOST_TOO_SLOW);
    PutI32(body, LS_TICS, record.next_tic);
    SealBlock(buffer, at);
    shared.fill += kLostBlockLength;
    shared.lost = true;
    record.state = GameRecord::State::kStopped;
    Warn(record, "the disk fell behind");
}

// Room for `n` more bytes in the filling buffer, handing the full one to the
// writer when it must; false (and recording stopped) when there is none.
bool MakeRoom(GameRecord& record, size_t n, uint64_t now_ms) {
    RecordShared& shared = *record.shared;
    if (shared.fill == 0) record.pending_since_ms = now_ms;
    size_t limit = kRecordBufferBytes - kLostBlockLength;
    // The open tic block's CRC is still to come.
    size_t reserve = record.tic_block_at != SIZE_MAX ? 4 : 0;
    if (shared.fill + reserve + n <= limit) return true;
    if (HandOff(record, now_ms) && shared.fill + n <= limit) {
        record.pending_since_ms = now_ms;
        return true;
    }
    MarkLost(record, now_ms);
    return false;
}

// Starts a block of `type` with a `length`-byte body in the filling buffer
// and returns the body; SealEvent finishes it. Empty when there is no room.
std::span<uint8_t> BeginBlock(GameRecord& record, uint8_t type, size_t length, uint64_t now_ms) {
    CloseTicBlock(record);
    if (!MakeRoom(record, kBlockFrameLength + length, now_ms)) return {};
    RecordShared& shared = *record.shared;
    std::span<uint8_t> buffer = Filling(shared);
    size_t at = shared.fill;
    PutU8(buffer, at + BK_TYPE, type);
    PutU8(buffer, at + BK_FLAGS, 0);
    PutU16(buffer, at + BK_LENGTH, static_cast<uint16_t>(length));
    return buffer.subspan(at + BK_BODY, length);
}

void EndBlock(GameRecord& record) {
    RecordShared& shared = *record.shared;
    std::span<uint8_t> buffer = Filling(shared);
    SealBlock(buffer, shared.fill);
    shared.fill += kBlockFrameLength + GetU16(buffer, shared.fill + BK_LENGTH);
}

// An event block: the time, then `length` - 4 more bytes the caller fills.
std::span<uint8_t> BeginEvent(GameRecord& record, uint8_t type, size_t length, uint64_t now_ms) {
    if (!Recording(record)) return {};
    std::span<uint8_t> body = BeginBlock(record, type, length, now_ms);
    if (!body.empty()) PutU32(body, EV_TIME, Since(record, now_ms));
    return body;
}

// A block for the opening, built in memory before the file is handed over.
void AppendBlock(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body) {
    size_t at = out.size();
    out.resize(at + kBlockFrameLength + body.size());
    std::span<uint8_t> bytes(out);
    PutU8(bytes, at + BK_TYPE, type);
    PutU8(bytes, at + BK_FLAGS, 0);
    PutU16(bytes, at + BK_LENGTH, static_cast<uint16_t>(body.size()));
    std::copy(body.begin(), body.end(), out.begin() + static_cast<long>(at + BK_BODY));
    SealBlock(bytes, at);
}

void AppendText(std::vector<uint8_t>& body, std::string_view text) {
    size_t at = body.size();
    body.resize(at + 2 + text.size());
    PutU16(body, at, static_cast<uint16_t>(text.size()));
    std::copy(text.begin(), text.end(), body.begin() + static_cast<long>(at + 2));
}

// The file header, BLK_HEADER and one BLK_WAD per wad.
std::vector<uint8_t> Opening(const RecordHeaderInfo& info, std::span<const RecordWad> wads) {
    std::vector<uint8_t> out(kFileHeaderLength);
    std::copy(kRecordMagic.begin(), kRecordMagic.end(), out.begin());
    PutU16(out, FH_MAJOR, kRecordMajor);
    PutU16(out, FH_MINOR, kRecordMinor);

    size_t version = std::min<size_t>(std::strlen(info.server_version), 255);
    std::vector<uint8_t> header(HD_VERSION + version);
    PutI64(header, HD_START_TIME, info.start_time);
    PutU16(header, HD_PORT, info.port);
    PutU8(header, HD_PLAYERS, info.players);
    PutU8(header, HD_EXTRA_TICS, info.extra_tics);
    PutU8(header, HD_FLAGS, info.addresses ? 0 : kHeaderNoAddresses);
    PutU8(header, HD_VERSION_LENGTH, static_cast<uint8_t>(version));
    std::copy_n(info.server_version, version, header.begin() + HD_VERSION);
    AppendText(header, std::string_view(reinterpret_cast<const char*>(info.setup.data()),
                                        info.setup.size()));
    AppendBlock(out, BLK_HEADER, header);

    for (const RecordWad& wad : wads) {
        std::vector<uint8_t> body;
        AppendText(body, wad.name);
        body.push_back(wad.url != nullptr ? 1 : 0);
        AppendText(body, wad.url != nullptr ? std::string_view(*wad.url) : std::string_view());
        AppendBlock(out, BLK_WAD, body);
    }
    return out;
}

// Opens a new file named for the port and time, never one that exists.
int CreateRecordFile(const char* directory, uint16_t port, int64_t start_time, std::string& path) {
    for (int n = 0; n < 100; ++n) {
        path = std::string(directory) + "/" + RecordFileName(port, start_time, n);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

GameRecord::Stopper& GameRecord::Stopper::operator=(Stopper&& other) noexcept {
    if (this != &other) {
        Stopper old(std::move(*this));
        shared = std::move(other.shared);
    }
    return *this;
}

GameRecord::Stopper::~Stopper() {
    if (!shared) return;
    shared->stop.store(true, std::memory_order_release);
    shared->work.release();
}

std::string RecordFileName(uint16_t port, int64_t start_time, int n) {
    std::time_t when = static_cast<std::time_t>(start_time);
    std::tm utc{};
    char stamp[32] = "00000000T000000Z";
    if (gmtime_r(&when, &utc) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    char name[96];
    if (n == 0) std::snprintf(name, sizeof name, "lumdra-%u-%s.lrec", unsigned{port}, stamp);
    else std::snprintf(name, sizeof name, "lumdra-%u-%s-%d.lrec", unsigned{port}, stamp, n);
    return name;
}

bool OpenRecord(GameRecord& record, const char* directory, const RecordHeaderInfo& info,
                std::span<const RecordWad> wads, uint64_t now_ms,
                RecordWriteFunction write_function) {
    record = GameRecord{};
    std::string path;
    int fd = CreateRecordFile(directory, info.port, info.start_time, path);
    if (fd < 0) {
        int error = errno;
        Con_Warn("Record: cannot create a record in %s: %s; the game goes on unrecorded\n",
                 directory, std::strerror(error));
        return false;
    }
    // A file size limit must not end the game: past it writes fail instead.
    signal(SIGXFSZ, SIG_IGN);
    auto shared = std::make_shared<RecordShared>();
    shared->fd = fd;
    if (write_function != nullptr) shared->write_function = write_function;
    std::vector<uint8_t> opening = Opening(info, wads);
    if (int error = WriteAll(shared->write_function, fd, opening); error != 0) {
        Con_Warn("Record: cannot write %s: %s; the game goes on unrecorded\n", path.c_str(),
                 std::strerror(error));
        (void)close(fd);
        return false;
    }
    if (!StartWriter(shared)) {
        int error = errno;
        Con_Warn("Record: cannot start a writer for %s: %s; the game goes on unrecorded\n",
                 path.c_str(), std::strerror(error));
        (void)close(fd);
        return false;
    }
    record.path = std::move(path);
    record.shared = shared;
    record.stopper.shared = shared;
    record.addresses = info.addresses;
    record.opened_ms = now_ms;
    record.pending_since_ms = now_ms;
    record.state = GameRecord::State::kOn;
    return true;
}

void RecordJoin(GameRecord& record, uint64_t now_ms, int slot, const PeerAddress& address) {
    size_t length = record.addresses ? kJoinBodyLong : kJoinBodyShort;
    std::span<uint8_t> body = BeginEvent(record, BLK_JOIN, length, now_ms);
    if (body.empty()) return;
    PutU8(body, JN_SLOT, static_cast<uint8_t>(slot));
    PutU8(body, JN_HAS_ADDRESS, record.addresses ? 1 : 0);
    if (record.addresses) {
        std::copy(address.ip.begin(), address.ip.end(), body.begin() + JN_ADDRESS);
        PutU16(body, JN_PORT, address.port);
    }
    EndBlock(record);
}

void RecordLeave(GameRecord& record, uint64_t now_ms, int slot, LeaveReason reason) {
    std::span<uint8_t> body = BeginEvent(record, BLK_LEAVE, kLeaveBody, now_ms);
    if (body.empty()) return;
    PutU8(body, LV_SLOT, static_cast<uint8_t>(slot));
    PutU8(body, LV_REASON, reason);
    EndBlock(record);
}

void RecordStart(GameRecord& record, uint64_t now_ms, uint8_t mask) {
    std::span<uint8_t> body = BeginEvent(record, BLK_START, kStartBody, now_ms);
    if (body.empty()) return;
    PutU8(body, ST_MASK, mask);
    EndBlock(record);
}

void RecordTic(GameRecord& record, uint64_t now_ms, int32_t tic, uint8_t mask,
               std::span<const TicCommand> commands) {
    if (!Recording(record) || tic != record.next_tic) return;
    RecordShared& shared = *record.shared;
    size_t entry = TicEntryLength(mask);
    uint32_t since = Since(record, now_ms);
    // A new block when none is open, when its delays would overflow, or
    // when it would grow past a block's longest body.
    if (record.tic_block_at != SIZE_MAX &&
        (since - record.tic_block_ms > UINT16_MAX ||
         shared.fill + entry - record.tic_block_at - BK_BODY > kMaxBlockBody))
        CloseTicBlock(record);
    if (record.tic_block_at == SIZE_MAX) {
        if (!MakeRoom(record, kBlockFrameLength + TC_ENTRIES + entry, now_ms)) return;
        std::span<uint8_t> buffer = Filling(shared);
        size_t at = shared.fill;
        PutU8(buffer, at + BK_TYPE, BLK_TICS);
        PutU8(buffer, at + BK_FLAGS, 0);
        PutU32(buffer, at + BK_BODY + EV_TIME, since);
        PutI32(buffer, at + BK_BODY + TC_FIRST_TIC, tic);
        record.tic_block_at = at;
        record.tic_block_ms = since;
        shared.fill += BK_BODY + TC_ENTRIES;
    } else if (!MakeRoom(record, entry, now_ms)) {
        return;
    }
    // MakeRoom may have handed the block over and opened none.
    if (record.tic_block_at == SIZE_MAX) {
        RecordTic(record, now_ms, tic, mask, commands);
        return;
    }
    std::span<uint8_t> buffer = Filling(shared);
    size_t at = shared.fill;
    PutU16(buffer, at + TE_DELAY, static_cast<uint16_t>(since - record.tic_block_ms));
    PutU8(buffer, at + TE_MASK, mask);
    size_t out = at + TE_COMMANDS;
    for (size_t i = 0; i < commands.size() && i < static_cast<size_t>(MaskSlots(mask)); ++i) {
        std::copy(commands[i].begin(), commands[i].end(), buffer.begin() + static_cast<long>(out));
        out += kTicCommandLength;
    }
    shared.fill += entry;
    ++record.next_tic;
}

void RecordSentTics(GameRecord& record, uint64_t now_ms, std::span<const uint8_t> packet) {
    if (!Recording(record) || !HasBytes(packet.size(), 0, SERVER_TICS_GROUPS)) return;
    int64_t first = GetI32(packet, OFS_TIC);
    int count = GetU8(packet, SERVER_TICS_COUNT);
    if (first + count <= record.next_tic || first > record.next_tic) return;
    size_t at = SERVER_TICS_GROUPS;
    for (int64_t t = first; t < first + count; ++t) {
        if (!HasBytes(packet.size(), at, 1)) return;
        int k = GetU8(packet, at++);
        if (k > kMaxSlots || !HasBytes(packet.size(), at, k * kServerTicsEntryLength)) return;
        std::array<TicCommand, kMaxSlots> commands{};
        uint8_t mask = 0;
        for (int e = 0; e < k; ++e) {
            size_t entry = at + static_cast<size_t>(e) * kServerTicsEntryLength;
            mask = static_cast<uint8_t>(mask | (1u << (GetU8(packet, entry) & 7)));
            std::copy_n(packet.begin() + static_cast<long>(entry) + 1, kTicCommandLength,
                        commands[static_cast<size_t>(e)].begin());
        }
        at += static_cast<size_t>(k) * kServerTicsEntryLength;
        if (t == record.next_tic)
            RecordTic(record, now_ms, static_cast<int32_t>(t), mask,
                      std::span(commands).first(static_cast<size_t>(k)));
    }
}

void RecordQuit(GameRecord& record, uint64_t now_ms, int slot, QuitKind kind, int32_t leave_tic,
                std::span<const uint8_t> packet) {
    std::span<uint8_t> body = BeginEvent(record, BLK_QUIT, QT_PACKET + packet.size(), now_ms);
    if (body.empty()) return;
    PutU8(body, QT_SLOT, static_cast<uint8_t>(slot));
    PutU8(body, QT_KIND, kind);
    PutI32(body, QT_LEAVE_TIC, leave_tic);
    std::copy(packet.begin(), packet.end(), body.begin() + QT_PACKET);
    if (!packet.empty()) body[QT_PACKET + OFS_CHECKSUM] = 0;
    EndBlock(record);
}

void RecordMisc(GameRecord& record, uint64_t now_ms, int slot, std::span<const uint8_t> packet) {
    std::span<uint8_t> body = BeginEvent(record, BLK_MISC, MS_PACKET + packet.size(), now_ms);
    if (body.empty()) return;
    PutU8(body, MS_SLOT, static_cast<uint8_t>(slot));
    std::copy(packet.begin(), packet.end(), body.begin() + MS_PACKET);
    if (!packet.empty()) body[MS_PACKET + OFS_CHECKSUM] = 0;
    EndBlock(record);
}

void RecordPass(GameRecord& record, uint64_t now_ms) {
    if (!record.shared || record.state == GameRecord::State::kOff) return;
    RecordShared& shared = *record.shared;
    if (int error = shared.error.load(); error != 0) {
        if (record.state == GameRecord::State::kOn) {
            record.state = GameRecord::State::kStopped;
            char why[160];
            std::snprintf(why, sizeof why, "write failed: %s", std::strerror(error));
            Warn(record, why);
        }
        return;
    }
    bool pending = shared.fill > 0 || record.tic_block_at != SIZE_MAX;
    if (!pending) return;
    bool due = now_ms - record.pending_since_ms >= kRecordFlushMs ||
               shared.fill >= kRecordBufferBytes / 2 || record.state != GameRecord::State::kOn;
    // While the writer is busy, look again a little later rather than at once.
    if (due && !HandOff(record, now_ms)) record.retry_at_ms = now_ms + kRecordRetryMs;
}

uint64_t RecordDueAt(const GameRecord& record) {
    if (!record.shared || record.state == GameRecord::State::kOff) return UINT64_MAX;
    const RecordShared& shared = *record.shared;
    if (shared.fill == 0 && record.tic_block_at == SIZE_MAX) return UINT64_MAX;
    // Once a pass has seen a write fail nothing more is handed over: what is
    // left waits for nothing.
    if (shared.error.load() != 0 && record.state != GameRecord::State::kOn) return UINT64_MAX;
    return std::max(record.pending_since_ms + kRecordFlushMs, record.retry_at_ms);
}

void EndRecord(GameRecord& record, uint64_t now_ms, bool game_ran, uint32_t resends,
               std::string_view text) {
    text = text.substr(0, 1000);
    std::span<uint8_t> body = BeginEvent(record, BLK_END, EN_TEXT + text.size(), now_ms);
    if (!body.empty()) {
        PutU8(body, EN_GAME_RAN, game_ran ? 1 : 0);
        PutI32(body, EN_TICS, record.next_tic);
        PutU32(body, EN_RESENDS, resends);
        PutU16(body, EN_TEXT_LENGTH, static_cast<uint16_t>(text.size()));
        std::copy(text.begin(), text.end(), body.begin() + EN_TEXT);
        EndBlock(record);
        record.state = GameRecord::State::kStopped;
    }
    RecordPass(record, now_ms);
}

void CloseRecord(GameRecord& record, uint32_t wait_ms) {
    if (!record.shared) return;
    RecordShared& shared = *record.shared;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // What is still in the filling buffer goes once the writer is free.
    for (int i = 0; i < 100000 && (shared.fill > 0 || record.tic_block_at != SIZE_MAX) &&
                    shared.error.load() == 0;
         ++i) {
        if (HandOff(record, 0)) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shared.stop.store(true, std::memory_order_release);
    shared.work.release();
    bool closed = shared.done.try_acquire_until(deadline);
    RecordPass(record, 0);  // says why, if the last writes failed
    // The process ends without what the disk has not yet taken.
    if (!closed && !shared.warned) {
        shared.warned = true;
        Con_Warn("Record: %s: the disk did not take the last writes within %u ms; its record "
                 "is incomplete\n",
                 record.path.c_str(), wait_ms);
    }
    record.state = GameRecord::State::kOff;
    record.stopper.shared.reset();
    record.shared.reset();
}
