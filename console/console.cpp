#include "console/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The sink's own setting: it describes the process's one pair of standard
// streams, as the journal flags below do.
int verbosity = 0;

// Priority prefixes the journal reads at the start of a line.
constexpr const char kErrorPriority[] = "<3>";
constexpr const char kInfoPriority[] = "<6>";

// Whether standard error is the journal's stream, and whether the next
// character written to it starts a line.
bool stderr_is_journal = false;
bool stderr_at_line_start = true;

// JOURNAL_STREAM holds "device:inode" of the stream the journal gave the
// process; standard error is the journal only when it is that very stream
// (a redirect or a pipe in between is not).
bool StderrIsJournal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

// Writes to stderr; in the journal every line starts with `priority`.
// Output that cannot be written (a closed or full stream) is dropped here as
// in Con_Out: the server's work does not depend on anyone reading it.
void WriteErr(const char* priority, const char* format, va_list args) {
    if (!stderr_is_journal) {
        vfprintf(stderr, format, args);
        return;
    }
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return;
    std::string text(static_cast<size_t>(length), '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    for (char c : text) {
        if (stderr_at_line_start) fputs(priority, stderr);
        fputc(c, stderr);
        stderr_at_line_start = c == '\n';
    }
}

}  // namespace

void Con_Init() {
    // A stream that cannot be line-buffered keeps the buffering it had: only
    // when its lines show changes.
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    (void)setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    stderr_is_journal = StderrIsJournal();
}

void Con_SetVerbosity(int level) { verbosity = level; }

int Con_Verbosity() { return verbosity; }

void Con_Out(int min_verbosity, const char* format, ...) {
    if (verbosity < min_verbosity) return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void Con_Err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteErr(kErrorPriority, format, args);
    va_end(args);
}

void Con_Status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteErr(kInfoPriority, format, args);
    va_end(args);
}
