#include "console/console.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The sink's own setting: it describes the process's one pair of standard
// streams, as the journal flags below do.
int verbosity = 0;

// Priority prefixes the journal reads at the start of a line.
constexpr const char kErrorPriority[] = "<3>";
constexpr const char kWarningPriority[] = "<4>";
constexpr const char kInfoPriority[] = "<6>";

// Where the journal takes entries with fields of their own.
constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";

// One output stream: whether it is the journal's stream, and whether the
// next character written to it starts a line.
struct OutStream {
    FILE* file;
    int fd;
    bool is_journal = false;
    bool at_line_start = true;
};

OutStream out_stream{stdout, STDOUT_FILENO};
OutStream err_stream{stderr, STDERR_FILENO};

// JOURNAL_STREAM holds "device:inode" of the stream the journal gave the
// process; a stream is the journal only when it is that very stream (a
// redirect or a pipe in between is not).
bool IsJournal(int fd) {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

// Writes to the stream; in the journal every line starts with `priority`
// (none when null: the journal's default, informational). Output that cannot
// be written (a closed or full stream) is dropped here: the server's work
// does not depend on anyone reading it.
void WriteTo(OutStream& stream, const char* priority, const char* format, va_list args) {
    if (!stream.is_journal) {
        vfprintf(stream.file, format, args);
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
        if (stream.at_line_start && priority != nullptr) fputs(priority, stream.file);
        fputc(c, stream.file);
        stream.at_line_start = c == '\n';
    }
}

void WriteTo(OutStream& stream, const char* priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteTo(stream, priority, format, args);
    va_end(args);
}

// A field the journal's plain form can carry: a name of upper-case letters,
// digits and underscores, not starting with one, and a value on one line.
bool PlainField(const char* name, const char* value) {
    if (name[0] == '\0' || name[0] == '_') return false;
    for (const char* c = name; *c != '\0'; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_')) return false;
    return std::strchr(value, '\n') == nullptr;
}

// Sends one entry to the journal's socket; whether it was taken.
bool SendJournalEntry(const char* line, const JournalField* fields, int field_count) {
    std::string entry = "MESSAGE=";
    entry += line;
    entry += "\nPRIORITY=6\nSYSLOG_IDENTIFIER=";
    entry += program_invocation_short_name;
    entry += '\n';
    for (int i = 0; i < field_count; ++i) {
        if (!PlainField(fields[i].name, fields[i].value)) continue;
        entry += fields[i].name;
        entry += '=';
        entry += fields[i].value;
        entry += '\n';
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kJournalSocket, sizeof kJournalSocket);
    ssize_t sent = sendto(fd, entry.data(), entry.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    return sent == static_cast<ssize_t>(entry.size());
}

}  // namespace

void Con_Init() {
    // A stream that cannot be line-buffered keeps the buffering it had: only
    // when its lines show changes.
    (void)setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    (void)setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    out_stream.is_journal = IsJournal(STDOUT_FILENO);
    err_stream.is_journal = IsJournal(STDERR_FILENO);
}

void Con_SetVerbosity(int level) { verbosity = level; }

int Con_Verbosity() { return verbosity; }

void Con_Out(int min_verbosity, const char* format, ...) {
    if (verbosity < min_verbosity) return;
    va_list args;
    va_start(args, format);
    WriteTo(out_stream, nullptr, format, args);
    va_end(args);
}

void Con_Warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteTo(out_stream, kWarningPriority, format, args);
    va_end(args);
}

void Con_Event(const char* line, const JournalField* fields, int field_count) {
    if (out_stream.is_journal && SendJournalEntry(line, fields, field_count)) return;
    WriteTo(out_stream, nullptr, "%s\n", line);
}

void Con_Err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteTo(err_stream, kErrorPriority, format, args);
    va_end(args);
}

void Con_Status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteTo(err_stream, kInfoPriority, format, args);
    va_end(args);
}
