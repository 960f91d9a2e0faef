#include "net/drops.h"

#include <array>
#include <cstdarg>
#include <cstdio>

#include "console/console.h"
#include "net/protocol.h"

void TraceDrop(const PeerAddress& from, int type, const char* format, ...) {
    if (!DropsTraced()) return;
    va_list args;
    va_start(args, format);
    TraceDropV(from, type, format, args);
    va_end(args);
}

void TraceDropV(const PeerAddress& from, int type, const char* format, va_list args) {
    if (!DropsTraced()) return;
    // "datagram", a type's name, or "type 11" for a byte that names none.
    std::array<char, 24> what{};
    const PacketTypeRow* row = PacketTypeOf(type);
    const char* name = type == kUntypedDatagram ? "datagram" : row ? row->name : nullptr;
    if (name != nullptr) snprintf(what.data(), what.size(), "%s", name);
    else snprintf(what.data(), what.size(), "type %d", type);
    std::array<char, kPeerAddressTextLength> sender{};
    FormatPeerAddress(from, sender);
    std::array<char, 128> reason{};
    vsnprintf(reason.data(), reason.size(), format, args);
    Con_Out(kDropVerbosity, "dropped %s from %s: %s\n", what.data(), sender.data(), reason.data());
}
