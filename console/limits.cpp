#include "console/limits.h"

#include <algorithm>
#include <cinttypes>

#include "console/console.h"

bool Con_LineAllowed(LineLimit& limit, int min_verbosity, uint64_t now_ms) {
    if (Con_Verbosity() < min_verbosity) return false;
    // The bucket holds kLineBurst lines; each line pushes the time it is full
    // again one interval later. Over the limit when that would lie more than
    // a whole bucket ahead of now.
    uint64_t next = std::max(limit.full_at_ms, now_ms) + kLineEveryMs;
    if (next - now_ms <= kLineBurst * kLineEveryMs) {
        limit.full_at_ms = next;
        return true;
    }
    if (limit.suppressed == 0) limit.report_from_ms = now_ms;
    ++limit.suppressed;
    return false;
}

void Con_ReportSuppressed(LineLimit& limit, uint64_t now_ms) {
    if (limit.suppressed == 0 || now_ms < Con_ReportDue(limit)) return;
    Con_Out(0, "... %" PRIu64 " similar lines suppressed in the last %d s\n", limit.suppressed,
            static_cast<int>(kLineReportMs / 1000));
    limit.suppressed = 0;
}

uint64_t Con_ReportDue(const LineLimit& limit) {
    return limit.suppressed == 0 ? UINT64_MAX : limit.report_from_ms + kLineReportMs;
}
