#include <array>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tools/record/record_tool.h"

namespace {

RecordVerdict Fail(RecordToolStatus status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

RecordVerdict Fail(RecordToolStatus status, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return {status, text};
}

}  // namespace

RecordVerdict VerifyRecord(const LoadedRecord& r) {
    if (r.open != RecordOpen::kOk) return Fail(kToolUnreadable, "not a readable record");
    if (r.stop == RecordStop::kBadChecksum)
        return Fail(kToolBadChecksum, "FAIL: bad checksum in the block at byte %zu", r.stop_offset);
    if (!r.malformed.empty()) return Fail(kToolMalformed, "FAIL: %s", r.malformed.c_str());

    // Every tic from 0 on, once, in order; as many as the end says.
    for (size_t i = 0; i < r.tics.size(); ++i)
        if (r.tics[i].tic != static_cast<int64_t>(i))
            return Fail(kToolTics, "FAIL: tic %" PRId32 " where tic %zu was due", r.tics[i].tic, i);
    if (r.ended && static_cast<size_t>(r.end.tics) != r.tics.size())
        return Fail(kToolTics, "FAIL: the end says %" PRId32 " tics, the record holds %zu",
                    r.end.tics, r.tics.size());

    // The slots of each tic: those that began the game, less those that
    // had left by then. Only the first leave of a slot counts.
    if (!r.tics.empty() && !r.started) return Fail(kToolInconsistent, "FAIL: tics without a start");
    std::array<int64_t, kMaxSlots> leave_tic;
    leave_tic.fill(INT64_MAX);
    std::array<bool, kMaxSlots> joined{};
    for (const JoinEvent& join : r.joins) joined[static_cast<size_t>(join.slot)] = true;
    for (int s = 0; s < kMaxSlots; ++s)
        if (r.started && ((r.start.mask >> s) & 1) && !joined[static_cast<size_t>(s)])
            return Fail(kToolInconsistent, "FAIL: slot %d began the game without a join", s);
    for (const QuitEvent& quit : r.quits) {
        auto s = static_cast<size_t>(quit.slot);
        if (!r.started || ((r.start.mask >> quit.slot) & 1) == 0)
            return Fail(kToolInconsistent, "FAIL: a quit of slot %d, which is not in the game",
                        quit.slot);
        if (quit.kind != QUIT_REPEATED && leave_tic[s] == INT64_MAX) leave_tic[s] = quit.leave_tic;
    }
    for (const TicEvent& tic : r.tics) {
        uint8_t expected = 0;
        for (int s = 0; s < kMaxSlots; ++s)
            if (((r.start.mask >> s) & 1) && tic.tic < leave_tic[static_cast<size_t>(s)])
                expected = static_cast<uint8_t>(expected | (1u << s));
        if (tic.mask != expected)
            return Fail(kToolInconsistent,
                        "FAIL: tic %" PRId32
                        " carries slot mask %#x where the start and quits say %#x",
                        tic.tic, tic.mask, expected);
    }

    if (r.stop == RecordStop::kCut)
        return Fail(kToolIncomplete, "INCOMPLETE: cut short at byte %zu, %zu tics before it",
                    r.stop_offset, r.tics.size());
    if (r.lost)
        return Fail(kToolIncomplete,
                    "INCOMPLETE: recording stopped after %zu tics: the disk fell behind",
                    r.tics.size());
    if (!r.ended) return Fail(kToolIncomplete, "INCOMPLETE: no end block, %zu tics", r.tics.size());
    return Fail(kToolOk, "ok: %zu tics, %zu quits, %zu misc, complete", r.tics.size(),
                r.quits.size(), r.misc.size());
}
