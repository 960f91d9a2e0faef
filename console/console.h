// The console sink: every line the server prints goes through here. Both
// streams are line-buffered so a log that is a pipe or a file shows each line
// as it happens. Lines are gated by the sink's verbosity, which the program
// gives it once its options are read (0 until then).
#pragma once

// Sets the verbosity lines are gated by.
void Con_SetVerbosity(int verbosity);

// The verbosity lines are gated by.
int Con_Verbosity();

// Whether lines from `min_verbosity` up are printed. A hot path asks first,
// so a line the verbosity hides costs this test, not a call with its
// arguments.
inline bool Con_Shows(int min_verbosity) { return Con_Verbosity() >= min_verbosity; }

// Above every level the server's own lines use: the reason each dropped
// datagram was dropped, one line per datagram.
inline constexpr int kDropVerbosity = 4;

// Whether drop reasons are printed; checked before anything is formatted,
// so below that level a drop costs no more than this test.
inline bool DropsTraced() { return Con_Verbosity() >= kDropVerbosity; }

// Makes stdout and stderr line-buffered and finds out whether each is the
// journal's stream. Called first thing at start-up.
void Con_Init();

// printf to stdout when the verbosity is at least min_verbosity; nothing is
// formatted below it.
[[gnu::format(printf, 2, 3)]] void Con_Out(int min_verbosity, const char* format, ...);

// printf to stderr, at every verbosity. When stderr is the journal's stream
// (JOURNAL_STREAM names it) each line carries the error priority prefix, so
// the journal can pick errors out; anywhere else the bytes are as given.
[[gnu::format(printf, 1, 2)]] void Con_Err(const char* format, ...);

// Like Con_Err for the periodic status line, which is no error: in the
// journal its lines carry the informational priority.
[[gnu::format(printf, 1, 2)]] void Con_Status(const char* format, ...);

// Like Con_Out at every verbosity, for a line an operator should look at
// (a player timed out or dropped): when stdout is the journal's stream the
// line carries the warning priority prefix; anywhere else the bytes are as
// given.
[[gnu::format(printf, 1, 2)]] void Con_Warn(const char* format, ...);

// One machine-readable field of a journal entry: an upper-case name and its
// value (no line breaks).
struct JournalField {
    const char* name;
    const char* value;
};

// Like Con_Out at every verbosity for one whole line (`line`, without its
// line end). When stdout is the journal's stream the line goes to the
// journal as one entry of its own carrying `fields` as well, at the
// informational priority (and to stdout as before should the journal's
// socket not take it); anywhere else the bytes are the line and its end.
void Con_Event(const char* line, const JournalField* fields, int field_count);
