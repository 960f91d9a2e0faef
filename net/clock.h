// A monotonic clock for the server's timers, behind an I_ function like the
// transport, so tests and fuzzers can link a clock they drive themselves.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary fixed point; never goes backwards.
uint64_t I_Milliseconds();
