// The real monotonic clock.
#include "net/clock.h"

#include <chrono>

uint64_t I_Milliseconds() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
