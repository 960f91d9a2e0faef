// What both benchmark programs share.
#pragma once

#include <cstdio>

// Times from a build without optimisation say little; `make bench` builds in
// Release.
inline void WarnWhenUnoptimised() {
#if !defined(__OPTIMIZE__)
    printf("note: built without optimisation, times are not representative\n");
#endif
}
