// The one line that says why a datagram was dropped, at kDropVerbosity:
// "dropped PKT_GO from 127.0.0.1:40000: too short (8 bytes, needs 9)\n".
#pragma once

#include <cstdarg>

#include "net/address.h"

// Stands for a datagram whose type byte means nothing: it is too short to
// have one, or its checksum failed.
inline constexpr int kUntypedDatagram = -1;

// Prints the line for a datagram from `from` of type `type` (a type byte, or
// kUntypedDatagram), with the reason from `format`. Nothing is formatted
// below kDropVerbosity.
[[gnu::format(printf, 3, 4)]] void TraceDrop(const PeerAddress& from, int type, const char* format,
                                             ...);

// The same with the reason's arguments in a va_list.
void TraceDropV(const PeerAddress& from, int type, const char* format, va_list args);
