// Lines that any sender can cause at will (an unknown packet type, a wad
// request, a repeated join) are rate-limited per kind, so a flood cannot fill
// a disk or push the lines that matter out of a rate-limited journal. Each
// kind prints a short burst and then a few a second; what is held back is
// counted and reported in one line per interval. The caller owns the record
// and passes the time in, so the console needs no clock of its own.
#pragma once

#include <cstdint>

// A kind may print this many lines at once, then one every kLineEveryMs.
inline constexpr int kLineBurst = 10;
inline constexpr uint64_t kLineEveryMs = 250;

// Suppressed lines are reported once per this interval.
inline constexpr uint64_t kLineReportMs = 10000;

struct LineLimit {
    // Earliest time at which the bucket is full again (a token bucket kept as
    // one time value; 0 is "full").
    uint64_t full_at_ms = 0;
    uint64_t suppressed = 0;      // lines held back since report_from_ms
    uint64_t report_from_ms = 0;  // when the first of them was held back
};

// Whether a line shown from `min_verbosity` up may be printed now. A line the
// verbosity hides costs nothing; one over the limit is counted.
bool Con_LineAllowed(LineLimit& limit, int min_verbosity, uint64_t now_ms);

// Once an interval with suppressed lines has ended, prints
// "... N similar lines suppressed in the last 10 s" and starts over.
void Con_ReportSuppressed(LineLimit& limit, uint64_t now_ms);

// When the next report is due, or UINT64_MAX when nothing is held back.
uint64_t Con_ReportDue(const LineLimit& limit);
