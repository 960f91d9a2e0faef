#include "net/drops.h"

#include <array>
#include <cstdarg>
#include <cstdio>

#include "console/console.h"
#include "net/protocol.h"

namespace {

// The type's name as the code spells it; nullptr for a byte that names no
// type.
const char* PacketTypeName(int type) {
    static constexpr std::array<const char*, PKT_BACKOFF + 1> kNames = {
        "PKT_JOIN", "PKT_SETUP", "PKT_GO",       "PKT_CLIENT_TICS", "PKT_SERVER_TICS", "PKT_RESEND",
        "PKT_MISC", "PKT_QUIT",  "PKT_SHUTDOWN", "PKT_WAD",         "PKT_BACKOFF"};
    return type >= 0 && static_cast<size_t>(type) < kNames.size()
               ? kNames[static_cast<size_t>(type)]
               : nullptr;
}

}  // namespace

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
    const char* name = type == kUntypedDatagram ? "datagram" : PacketTypeName(type);
    if (name != nullptr) snprintf(what.data(), what.size(), "%s", name);
    else snprintf(what.data(), what.size(), "type %d", type);
    std::array<char, kPeerAddressTextLength> sender{};
    FormatPeerAddress(from, sender);
    std::array<char, 128> reason{};
    vsnprintf(reason.data(), reason.size(), format, args);
    Con_Out(kDropVerbosity, "dropped %s from %s: %s\n", what.data(), sender.data(), reason.data());
}
