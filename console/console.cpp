#include "console/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int g_verbosity = 0;

void Con_Init() {
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void Con_Out(int min_verbosity, const char* format, ...) {
    if (g_verbosity < min_verbosity) return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void Con_Err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void I_Fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(-1);
}
