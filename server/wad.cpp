#include "server/wad.h"

#include <cstring>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"
#include "server/loop.h"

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

}  // namespace

void HandleWad(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
               const SlotTable& slots, LoopState& loop, ReplyBudget& budget, LineLimit& lines,
               uint64_t now_ms) {
    uint8_t s = buffer[WAD_SLOT];
    // Only clients that have not joined ask; the slot byte must name a free slot.
    if (!SlotByteInRange(s, PKT_WAD)) return;
    if (slots[s].state != PS_FREE) {
        TraceLastDrop(PKT_WAD, "slot %d is not free", s);
        return;
    }

    // The name runs to its zero byte, or to the end of what was received.
    size_t end = WAD_REQUEST_NAME;
    while (end < length && buffer[end] != 0) ++end;
    std::string_view name(reinterpret_cast<const char*>(buffer.data()) + WAD_REQUEST_NAME,
                          end - WAD_REQUEST_NAME);
    const WadEntry* wad = FindWad(settings.wads, name);
    bool found = wad != nullptr && wad->url;

    // Every answer draws on the reply budget; one over it is not sent.
    size_t answer = found ? WadReplyBytes(*wad) : kWadEmptyReplyLength;
    // Only clients that have not joined ask: a wad answer always draws on
    // the strangers' share.
    if (!TakeAnswer(budget, I_LastSenderAddress(), I_LastSenderIsLocal(), length, answer,
                    LargestAnswer(settings), false, now_ms)) {
        ++loop.answers_held_back;
        TraceLastDrop(PKT_WAD, "over the reply budget");
        return;
    }
    // The request and its outcome form one line; any sender can cause it, so
    // it is rate-limited. At verbosity 0 only a found wad's line shows.
    bool print = Con_LineAllowed(lines, found ? 0 : 1, now_ms);
    if (print) Con_Out(1, "Request for %.*s ", static_cast<int>(name.size()), name.data());

    // Answer whoever asked: its own channel, or its address when it is bound
    // to none (channel -1 sends to the most recent sender).
    int channel = I_LastSenderChannel();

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
        I_SendToChannel(reply, channel);
        return;
    }

    if (print) Con_Out(1, "n/a\n");
    buffer[WAD_SLOT] = 0;  // an empty name; tic and reserved bytes stay the request's
    I_SendToChannel(buffer.first(kWadEmptyReplyLength), channel);
}
