// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// The server logs through stdout and stderr, often once per packet; at
// thousands of inputs a second that would drown the fuzzer's own report.
// libFuzzer keeps the stderr it saw at start-up for its own lines, and the
// sanitizers write their reports straight to file descriptor 2, so only the
// server's stdio streams are sent to /dev/null here.
inline void SilenceServerOutput() {
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) return;
    stdout = sink;
    stderr = sink;
}

// A broken invariant: report it where the fuzzer's log goes and abort, so
// libFuzzer saves the input that caused it.
[[noreturn]] inline void Fail(const char* what) {
    FILE* log = fdopen(2, "w");
    if (log != nullptr) {
        std::fprintf(log, "invariant broken: %s\n", what);
        std::fflush(log);
    }
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                    \
    do {                                                    \
        if (!(cond)) ::fuzz::Fail(#cond " (" __FILE__ ")"); \
    } while (0)
