#include "server/wad.h"

#include <cstring>
#include <string>
#include <vector>

#include "net/drops.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Only the first entry with the name counts, even when it has no URL.
const WadEntry* FindWad(const std::vector<WadEntry>& wads, std::string_view name) {
    for (const WadEntry& wad : wads)
        if (EqualIgnoringAsciiCase(wad.name, name)) return &wad;
    return nullptr;
}

// Sends the reply to whoever asked: its own channel, or its address when it
// is bound to none.
void Answer(const Datagram& d, std::span<uint8_t> reply) {
    if (d.sender.channel >= 0) I_SendToChannel(reply, d.sender.channel);
    else I_SendToAddress(reply, d.sender.address);
}

}  // namespace

HandlerOutcome HandleWad(const Datagram& d, ServerState& state) {
    std::span<uint8_t> buffer = d.buffer;
    size_t length = d.length;
    const ServerSettings& settings = state.settings;
    uint8_t s = buffer[WAD_SLOT];
    // Only clients that have not joined ask; the slot byte must name a free slot.
    if (Drop why = CheckSlotByte(d, s, PKT_WAD); why != Drop::kNone) return Dropped(why);
    if (state.slots[s].state != PS_FREE) {
        TraceDrop(d.sender.address, PKT_WAD, "slot %d is not free", s);
        return Dropped(Drop::kWadSlotNotFree);
    }

    // The name runs to its zero byte, or to the end of what was received.
    size_t end = WAD_REQUEST_NAME;
    while (end < length && buffer[end] != 0) ++end;
    std::string_view name(reinterpret_cast<const char*>(buffer.data()) + WAD_REQUEST_NAME,
                          end - WAD_REQUEST_NAME);
    const WadEntry* wad = FindWad(settings.wads, name);
    bool found = wad != nullptr && wad->url;

    // Every answer draws on the reply budget; one over it is not sent.
    size_t answer = found ? WadReplyLength(*wad) : kWadEmptyReplyLength;
    // Only clients that have not joined ask: a wad answer always draws on
    // the strangers' share.
    if (!TakeAnswer(state.budget, d.sender.address, d.sender.local, length, answer,
                    LargestAnswer(settings), false, d.now_ms)) {
        TraceDrop(d.sender.address, PKT_WAD, "over the reply budget");
        return HeldBack(Drop::kOverReplyBudget);
    }
    // The request and its outcome form one line; any sender can cause it, so
    // it is rate-limited. At verbosity 0 only a found wad's line shows.
    bool print = Con_LineAllowed(state.lines.wad_request, found ? 0 : 1, d.now_ms);
    if (print) Con_Out(1, "Request for %.*s ", static_cast<int>(name.size()), name.data());

    if (found) {
        const std::string& url = *wad->url;
        std::vector<uint8_t> reply(answer);
        PutHeader(reply, PKT_WAD, 0);
        size_t at = WAD_REPLY_NAME;
        std::memcpy(&reply[at], wad->name.data(), wad->name.size());
        at += wad->name.size();
        reply[at++] = 0;
        std::memcpy(&reply[at], url.data(), url.size());
        at += url.size();
        reply[at] = 0;
        if (print) Con_Out(0, "sending %s\n", url.c_str());
        Answer(d, reply);
        return {Action::kAnswered, Drop::kNone, -1, false};
    }

    if (print) Con_Out(1, "n/a\n");
    buffer[WAD_SLOT] = 0;  // an empty name; tic and reserved bytes stay the request's
    Answer(d, buffer.first(kWadEmptyReplyLength));
    return {Action::kAnswered, Drop::kNone, -1, false};
}
