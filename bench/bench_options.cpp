#include "bench/bench_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tests/support/split_list.h"

namespace {

// A number filling all of [text, text + length) and lying in [min, max].
bool ParseNumber(const char* text, size_t length, double min, double max, double& out) {
    char copy[64];
    if (length == 0 || length >= sizeof copy) return false;
    memcpy(copy, text, length);
    copy[length] = '\0';
    char* end = nullptr;
    errno = 0;
    out = strtod(copy, &end);
    return errno == 0 && *end == '\0' && std::isfinite(out) && out >= min && out <= max;
}

bool ParseWhole(const char* text, size_t length, double min, double max, long& out) {
    double v = 0;
    if (!ParseNumber(text, length, min, max, v) || v != std::floor(v)) return false;
    out = static_cast<long>(v);
    return true;
}

// Whether `word` is one of the comma-separated `choices` (the walk stops at it).
bool IsChoice(std::string_view word, const char* choices) {
    return !EachListItem(choices, ',', [&](std::string_view choice) { return choice != word; });
}

bool Fill(const BenchOption& o, char* text) {
    if (long* const* v = std::get_if<long*>(&o.target))
        return ParseWhole(text, strlen(text), o.min, o.max, **v);
    if (double* const* v = std::get_if<double*>(&o.target))
        return ParseNumber(text, strlen(text), o.min, o.max, **v);
    if (bool* const* v = std::get_if<bool*>(&o.target)) {
        if (strcmp(text, "0") != 0 && strcmp(text, "1") != 0) return false;
        **v = text[0] == '1';
        return true;
    }
    if (const char** const* v = std::get_if<const char**>(&o.target)) {
        **v = text;
        return text[0] != '\0';
    }
    if (NumberList* const* v = std::get_if<NumberList*>(&o.target)) {
        NumberList& list = **v;
        list.count = 0;
        return EachListItem(text, ',', [&](std::string_view part) {
            long value = 0;
            if (list.count == NumberList::kMost ||
                !ParseWhole(part.data(), part.size(), o.min, o.max, value))
                return false;
            list.values[list.count++] = value;
            return true;
        });
    }
    if (CpuList* const* v = std::get_if<CpuList*>(&o.target)) {
        CpuList& list = **v;
        list.count = 0;
        return EachListItem(text, ',', [&](std::string_view item) {
            const char* part = item.data();
            size_t n = item.size();
            const char* dash = static_cast<const char*>(memchr(part, '-', n));
            size_t first_length = dash ? static_cast<size_t>(dash - part) : n;
            long first = 0, last = 0;
            if (!ParseWhole(part, first_length, 0, CpuList::kMost - 1, first)) return false;
            last = first;
            if (dash && !ParseWhole(dash + 1, n - first_length - 1, 0, CpuList::kMost - 1, last))
                return false;
            if (last < first || list.count + (last - first + 1) > CpuList::kMost) return false;
            for (long c = first; c <= last; ++c) list.cpus[list.count++] = static_cast<int>(c);
            return true;
        });
    }
    if (WordList* const* v = std::get_if<WordList*>(&o.target)) {
        WordList& list = **v;
        list.count = 0;
        bool taken = EachListItem(text, ',', [&](std::string_view part) {
            if (list.count == WordList::kMost || !IsChoice(part, list.choices)) return false;
            list.words[list.count++] = part.data();
            return true;
        });
        // The words point into argv, each ended where its comma was; a list
        // refused is left whole for the message that quotes it.
        if (!taken) return false;
        for (char* c = text; *c != '\0'; ++c)
            if (*c == ',') *c = '\0';
        return true;
    }
    return false;
}

void PrintUsage(FILE* to, const char* program, std::span<const BenchOption> options) {
    fprintf(to, "usage: %s [option value]...\n", program);
    for (const BenchOption& o : options)
        fprintf(to, "  %s %-*s %s\n", o.name, static_cast<int>(22 - strlen(o.name)), o.value,
                o.help);
}

}  // namespace

bool ParseBenchOptions(int argc, char** argv, const char* program,
                       std::span<const BenchOption> options) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout, program, options);
            return false;
        }
        const BenchOption* found = nullptr;
        for (const BenchOption& o : options)
            if (strcmp(argv[i], o.name) == 0) found = &o;
        if (found == nullptr) {
            fprintf(stderr, "%s: unknown option %s\n", program, argv[i]);
            PrintUsage(stderr, program, options);
            return false;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: %s needs a value (%s)\n", program, argv[i], found->value);
            PrintUsage(stderr, program, options);
            return false;
        }
        char* text = argv[++i];
        if (!Fill(*found, text)) {
            if (found->max > found->min)
                fprintf(stderr, "%s: bad value for %s: %s (from %g to %g)\n", program, found->name,
                        text, found->min, found->max);
            else fprintf(stderr, "%s: bad value for %s: %s\n", program, found->name, text);
            PrintUsage(stderr, program, options);
            return false;
        }
    }
    return true;
}
