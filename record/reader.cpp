#include "record/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// A u16-counted text at `at`; false when it runs past the body.
bool TakeText(std::span<const uint8_t> body, size_t& at, std::string_view& out) {
    if (!HasBytes(body.size(), at, 2)) return false;
    size_t n = GetU16(body, at);
    if (!HasBytes(body.size(), at + 2, n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(body.data() + at + 2), n);
    at += 2 + n;
    return true;
}

bool TakeBytes(std::span<const uint8_t> body, size_t& at, std::span<const uint8_t>& out) {
    std::string_view text;
    if (!TakeText(body, at, text)) return false;
    out = body.subspan(at - text.size(), text.size());
    return true;
}

bool SlotOk(int slot) { return slot >= 0 && slot < kMaxSlots; }

}  // namespace

RecordOpen CheckFileHeader(std::span<const uint8_t> file, uint16_t& major, uint16_t& minor) {
    if (file.size() < kFileHeaderLength ||
        !std::equal(kRecordMagic.begin(), kRecordMagic.end(), file.begin()))
        return RecordOpen::kNotRecord;
    major = GetU16(file, FH_MAJOR);
    minor = GetU16(file, FH_MINOR);
    return major == kRecordMajor ? RecordOpen::kOk : RecordOpen::kNewerMajor;
}

bool NextRecordBlock(RecordCursor& cursor, RecordBlock& block) {
    std::span<const uint8_t> file = cursor.file;
    if (cursor.at >= file.size()) {
        cursor.stop = RecordStop::kEndOfFile;
        return false;
    }
    if (!HasBytes(file.size(), cursor.at, BK_BODY)) {
        cursor.stop = RecordStop::kCut;
        return false;
    }
    size_t length = GetU16(file, cursor.at + BK_LENGTH);
    if (!HasBytes(file.size(), cursor.at, kBlockFrameLength + length)) {
        cursor.stop = RecordStop::kCut;
        return false;
    }
    std::span<const uint8_t> framed = file.subspan(cursor.at, BK_BODY + length);
    if (RecordCrc(framed) != GetU32(file, cursor.at + BK_BODY + length)) {
        cursor.stop = RecordStop::kBadChecksum;
        return false;
    }
    block.type = GetU8(file, cursor.at + BK_TYPE);
    block.offset = cursor.at;
    block.body = framed.subspan(BK_BODY);
    cursor.at += kBlockFrameLength + length;
    return true;
}

bool DecodeHeader(std::span<const uint8_t> body, HeaderEvent& out) {
    if (!HasBytes(body.size(), 0, HD_VERSION)) return false;
    out.start_time = GetI64(body, HD_START_TIME);
    out.port = GetU16(body, HD_PORT);
    out.players = GetU8(body, HD_PLAYERS);
    out.extra_tics = GetU8(body, HD_EXTRA_TICS);
    out.flags = GetU8(body, HD_FLAGS);
    size_t n = GetU8(body, HD_VERSION_LENGTH);
    if (!HasBytes(body.size(), HD_VERSION, n)) return false;
    out.version = std::string_view(reinterpret_cast<const char*>(body.data() + HD_VERSION), n);
    size_t at = HD_VERSION + n;
    if (!TakeBytes(body, at, out.setup)) return false;
    // The setup holds at least its record and the wad list's end, and is
    // what one datagram carries from its record on.
    return out.setup.size() >= kSetupMinLength - SETUP_RECORD &&
           out.setup.size() <= kMaxPacketLength - SETUP_RECORD;
}

bool DecodeWad(std::span<const uint8_t> body, WadEvent& out) {
    size_t at = 0;
    if (!TakeText(body, at, out.name) || !HasBytes(body.size(), at, 1)) return false;
    out.has_url = GetU8(body, at++) != 0;
    return TakeText(body, at, out.url);
}

bool DecodeJoin(std::span<const uint8_t> body, JoinEvent& out) {
    if (!HasBytes(body.size(), 0, kJoinBodyShort)) return false;
    out.ms = GetU32(body, EV_TIME);
    out.slot = GetU8(body, JN_SLOT);
    out.has_address = GetU8(body, JN_HAS_ADDRESS) != 0;
    if (out.has_address) {
        if (!HasBytes(body.size(), 0, kJoinBodyLong)) return false;
        std::copy_n(body.begin() + JN_ADDRESS, out.address.ip.size(), out.address.ip.begin());
        out.address.port = GetU16(body, JN_PORT);
    }
    return SlotOk(out.slot);
}

bool DecodeLeave(std::span<const uint8_t> body, LeaveEvent& out) {
    if (!HasBytes(body.size(), 0, kLeaveBody)) return false;
    out.ms = GetU32(body, EV_TIME);
    out.slot = GetU8(body, LV_SLOT);
    out.reason = GetU8(body, LV_REASON);
    return SlotOk(out.slot);
}

bool DecodeStart(std::span<const uint8_t> body, StartEvent& out) {
    if (!HasBytes(body.size(), 0, kStartBody)) return false;
    out.ms = GetU32(body, EV_TIME);
    out.mask = GetU8(body, ST_MASK);
    return (out.mask >> kMaxSlots) == 0;
}

bool DecodeQuit(std::span<const uint8_t> body, QuitEvent& out) {
    if (!HasBytes(body.size(), 0, QT_PACKET)) return false;
    out.ms = GetU32(body, EV_TIME);
    out.slot = GetU8(body, QT_SLOT);
    out.kind = GetU8(body, QT_KIND);
    out.leave_tic = GetI32(body, QT_LEAVE_TIC);
    out.packet = body.subspan(QT_PACKET);
    return SlotOk(out.slot) && (out.packet.empty() || out.packet.size() >= kQuitLength) &&
           out.packet.size() <= kMaxPacketLength;
}

bool DecodeMisc(std::span<const uint8_t> body, MiscEvent& out) {
    if (!HasBytes(body.size(), 0, MS_PACKET)) return false;
    out.ms = GetU32(body, EV_TIME);
    out.slot = GetU8(body, MS_SLOT);
    out.packet = body.subspan(MS_PACKET);
    return SlotOk(out.slot) && out.packet.size() >= kMiscMinLength &&
           out.packet.size() <= kMaxPacketLength;
}

bool DecodeEnd(std::span<const uint8_t> body, EndEvent& out) {
    if (!HasBytes(body.size(), 0, EN_TEXT_LENGTH)) return false;
    out.ms = GetU32(body, EV_TIME);
    out.game_ran = GetU8(body, EN_GAME_RAN) != 0;
    out.tics = GetI32(body, EN_TICS);
    out.resends = GetU32(body, EN_RESENDS);
    size_t at = EN_TEXT_LENGTH;
    return TakeText(body, at, out.text) && out.tics >= 0;
}

bool DecodeLost(std::span<const uint8_t> body, LostEvent& out) {
    if (!HasBytes(body.size(), 0, kLostBody)) return false;
    out.ms = GetU32(body, EV_TIME);
    out.reason = GetU8(body, LS_REASON);
    out.tics = GetI32(body, LS_TICS);
    return true;
}

bool StartTics(std::span<const uint8_t> body, TicCursor& cursor) {
    cursor = TicCursor{};
    if (!HasBytes(body.size(), 0, TC_ENTRIES)) return false;
    cursor.body = body;
    cursor.ms = GetU32(body, EV_TIME);
    cursor.next_tic = GetI32(body, TC_FIRST_TIC);
    return cursor.next_tic >= 0;
}

bool NextTic(TicCursor& cursor, TicEvent& out) {
    std::span<const uint8_t> body = cursor.body;
    if (cursor.at >= body.size()) return false;
    if (!HasBytes(body.size(), cursor.at, TE_COMMANDS) || cursor.next_tic == INT32_MAX) {
        cursor.malformed = true;
        return false;
    }
    uint8_t mask = GetU8(body, cursor.at + TE_MASK);
    if ((mask >> kMaxSlots) != 0 || !HasBytes(body.size(), cursor.at, TicEntryLength(mask))) {
        cursor.malformed = true;
        return false;
    }
    out = TicEvent{};
    out.tic = cursor.next_tic++;
    out.ms = cursor.ms + GetU16(body, cursor.at + TE_DELAY);
    out.mask = mask;
    size_t from = cursor.at + TE_COMMANDS;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (((mask >> s) & 1) == 0) continue;
        std::copy_n(body.begin() + static_cast<long>(from), kTicCommandLength,
                    out.commands[static_cast<size_t>(s)].begin());
        from += kTicCommandLength;
    }
    cursor.at += TicEntryLength(mask);
    return true;
}

LoadedRecord LoadRecord(std::span<const uint8_t> file) {
    LoadedRecord r;
    r.open = CheckFileHeader(file, r.major, r.minor);
    if (r.open != RecordOpen::kOk) return r;
    RecordCursor cursor{file};
    RecordBlock block;
    auto malformed = [&r](const RecordBlock& b, const char* what) {
        if (!r.malformed.empty()) return;
        char text[96];
        std::snprintf(text, sizeof text, "%s block at byte %zu", what, b.offset);
        r.malformed = text;
    };
    auto add = [&r](uint8_t type, size_t index) { r.order.push_back({type, index}); };
    while (NextRecordBlock(cursor, block)) {
        ++r.blocks;
        switch (block.type) {
            case BLK_HEADER:
                if (r.has_header || r.blocks != 1) malformed(block, "a second or late header");
                else if (!DecodeHeader(block.body, r.header))
                    malformed(block, "a malformed header");
                else r.has_header = true;
                break;
            case BLK_WAD: {
                WadEvent wad;
                if (!DecodeWad(block.body, wad)) malformed(block, "a malformed wad");
                else r.wads.push_back(wad);
                break;
            }
            case BLK_JOIN: {
                JoinEvent join;
                if (!DecodeJoin(block.body, join)) malformed(block, "a malformed join");
                else add(BLK_JOIN, r.joins.size()), r.joins.push_back(join);
                break;
            }
            case BLK_LEAVE: {
                LeaveEvent leave;
                if (!DecodeLeave(block.body, leave)) malformed(block, "a malformed leave");
                else add(BLK_LEAVE, r.leaves.size()), r.leaves.push_back(leave);
                break;
            }
            case BLK_START:
                if (r.started) malformed(block, "a second start");
                else if (!DecodeStart(block.body, r.start)) malformed(block, "a malformed start");
                else r.started = true, add(BLK_START, 0);
                break;
            case BLK_TICS: {
                TicCursor tics;
                if (!StartTics(block.body, tics)) {
                    malformed(block, "a malformed tics");
                    break;
                }
                TicEvent tic;
                while (NextTic(tics, tic)) add(BLK_TICS, r.tics.size()), r.tics.push_back(tic);
                if (tics.malformed) malformed(block, "a malformed tics");
                break;
            }
            case BLK_QUIT: {
                QuitEvent quit;
                if (!DecodeQuit(block.body, quit)) malformed(block, "a malformed quit");
                else add(BLK_QUIT, r.quits.size()), r.quits.push_back(quit);
                break;
            }
            case BLK_MISC: {
                MiscEvent misc;
                if (!DecodeMisc(block.body, misc)) malformed(block, "a malformed misc");
                else add(BLK_MISC, r.misc.size()), r.misc.push_back(misc);
                break;
            }
            case BLK_END:
                if (r.ended) malformed(block, "a second end");
                else if (!DecodeEnd(block.body, r.end)) malformed(block, "a malformed end");
                else r.ended = true, add(BLK_END, 0);
                break;
            case BLK_LOST:
                if (!DecodeLost(block.body, r.lost_event)) malformed(block, "a malformed lost");
                else r.lost = true, add(BLK_LOST, 0);
                break;
            default: ++r.unknown_blocks; break;
        }
    }
    r.stop = cursor.stop;
    r.stop_offset = cursor.at;
    if (!r.has_header && r.malformed.empty()) r.malformed = "no header block";
    return r;
}

bool ReadRecordFile(const char* path, std::vector<uint8_t>& bytes, int& error) {
    bytes.clear();
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        error = errno;
        return false;
    }
    std::array<uint8_t, 65536> chunk;
    for (;;) {
        size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        if (n < chunk.size()) break;
    }
    error = std::ferror(file) != 0 ? EIO : 0;
    (void)std::fclose(file);
    return error == 0;
}
