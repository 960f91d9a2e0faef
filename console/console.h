// The console sink: every line the server prints goes through here. Both
// streams are line-buffered so a log that is a pipe or a file shows each line
// as it happens. Lines are gated by the one process-wide verbosity.
#pragma once

// Raised by each -v; 0 by default.
extern int g_verbosity;

// Whether lines from `min_verbosity` up are printed. A hot path asks first,
// so a line the verbosity hides costs this test, not a call that formats.
inline bool Con_Shows(int min_verbosity) { return g_verbosity >= min_verbosity; }

// Above every level the server's own lines use: the reason each dropped
// datagram was dropped, one line per datagram.
inline constexpr int kDropVerbosity = 4;

// Whether drop reasons are printed; checked before anything is formatted,
// so below that level a drop costs no more than this test.
inline bool DropsTraced() { return g_verbosity >= kDropVerbosity; }

// Makes stdout and stderr line-buffered and finds out whether stderr is the
// journal's stream. Called first thing at start-up.
void Con_Init();

// printf to stdout when g_verbosity >= min_verbosity.
[[gnu::format(printf, 2, 3)]] void Con_Out(int min_verbosity, const char* format, ...);

// printf to stderr, at every verbosity. When stderr is the journal's stream
// (JOURNAL_STREAM names it) each line carries the error priority prefix, so
// the journal can pick errors out; anywhere else the bytes are as given.
[[gnu::format(printf, 1, 2)]] void Con_Err(const char* format, ...);

// Like Con_Err for the periodic status line, which is no error: in the
// journal its lines carry the informational priority.
[[gnu::format(printf, 1, 2)]] void Con_Status(const char* format, ...);

// Prints the message on stderr and ends the process with status -1.
[[noreturn, gnu::format(printf, 1, 2)]] void I_Fatal(const char* format, ...);
