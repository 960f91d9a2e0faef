// The command lines of the benchmark programs: each program lists its
// options in one table ("--name value", a target to fill, the range each
// number must lie in) and one parser reads, checks and explains them all the
// same way. On a bad or missing value, or --help, it prints the usage.
//
// Only the C library is used here, so the floor reflector, which parses its
// command line with it, stays a program of the C library alone.
#pragma once

#include <cstddef>
#include <span>
#include <variant>

// A list of numbers, "2,4".
struct NumberList {
    static constexpr int kMost = 64;
    long values[kMost] = {};
    int count = 0;
    NumberList() = default;
    NumberList(std::initializer_list<long> given) {
        for (long v : given)
            if (count < kMost) values[count++] = v;
    }
    const long* begin() const { return values; }
    const long* end() const { return values + count; }
};

// Cores to pin to, as a taskset list ("12-13,15"); empty: left to the
// scheduler.
struct CpuList {
    static constexpr int kMost = 1024;
    int cpus[kMost] = {};
    int count = 0;
    std::span<const int> list() const { return {cpus, static_cast<size_t>(count)}; }
};

// A list of words, each one of `choices` ("server,floor").
struct WordList {
    static constexpr int kMost = 8;
    const char* choices = "";
    const char* words[kMost] = {};
    int count = 0;
    const char* const* begin() const { return words; }
    const char* const* end() const { return words + count; }
};

// A text option points into argv.
using BenchOptionTarget =
    std::variant<long*, double*, bool*, const char**, NumberList*, CpuList*, WordList*>;

struct BenchOption {
    const char* name;   // "--rounds"
    const char* value;  // what the usage shows for its value: "N", "LIST"
    BenchOptionTarget target;
    double min = 0, max = 0;  // every number given (each of a list) lies in [min, max]
    const char* help = "";
};

// Fills the targets from argv; false (with the usage on stderr) on anything
// it cannot take, and on --help (usage on stdout).
bool ParseBenchOptions(int argc, char** argv, const char* program,
                       std::span<const BenchOption> options);
