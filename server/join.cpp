#include "server/join.h"

#include <array>
#include <cstring>

#include "net/drops.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"

size_t BuildSetupPacket(std::span<uint8_t> out, const ServerSettings& settings, int slot) {
    PutHeader(out, PKT_SETUP, 0);
    SetupRecord record = settings.setup;
    record.your_player = static_cast<uint8_t>(slot);
    record.wad_count = static_cast<uint8_t>(settings.wads.size());
    PutSetupRecord(out.subspan(SETUP_RECORD, kSetupRecordLength), record);

    size_t at = SETUP_WAD_NAMES;
    for (const WadEntry& wad : settings.wads) {
        std::memcpy(&out[at], wad.name.data(), wad.name.size());
        at += wad.name.size();
        out[at++] = 0;
    }
    // With no names this is byte 82, the empty list; after names it is the
    // one byte past the last name's zero, written so no reply carries
    // leftover memory.
    out[at++] = 0;
    return at;
}

// Sends the slot's setup twice, 10 ms apart, so one lost datagram costs the
// client nothing. The join line is printed when `print_line` says so.
static void SendSetup(const Datagram& d, const ServerSettings& settings, const PlayerSlot& slot,
                      int s, bool print_line) {
    std::span<uint8_t> buffer = d.buffer;
    // The join line names the client by the address its join came from.
    if (print_line) {
        std::array<char, kPeerAddressTextLength> from{};
        FormatPeerAddress(d.sender.address, from);
        Con_Out(0, "Join by %s (channel %d) as player %d\n", from.data(), slot.channel, s);
    }
    size_t length = BuildSetupPacket(buffer, settings, s);
    I_SendToChannel(buffer.first(length), slot.channel);
    I_SleepMicroseconds(kRepeatPauseMicroseconds);
    I_SendToChannel(buffer.first(length), slot.channel);
}

// The slot the join asks for when that one is free and takes part in the
// game (below the player count), else the first free slot below the player
// count; the player count itself means the game is full. A slot at or above
// the player count could never take part and would only keep the ready
// count from matching, so it is never given.
static int ChooseSlot(const SlotTable& slots, int16_t requested, int player_count) {
    int playing = player_count < kMaxSlots ? player_count : kMaxSlots;
    if (requested >= 0 && requested < playing && slots[requested].state == PS_FREE)
        return requested;
    for (int s = 0; s < playing; ++s)
        if (slots[s].state == PS_FREE) return s;
    return player_count;
}

// Whether the join may be answered: the sender's address and all senders
// together still have room in the reply budget.
static bool MayAnswer(const Datagram& d, ServerState& state) {
    if (TakeAnswer(state.budget, d.sender.address, d.length, JoinAnswerBytes(state.settings),
                   LargestAnswer(state.settings), d.now_ms))
        return true;
    TraceDrop(d.sender.address, PKT_JOIN, "over the reply budget");
    return false;
}

HandlerOutcome HandleJoin(const Datagram& d, ServerState& state) {
    const ServerSettings& settings = state.settings;
    SlotTable& slots = state.slots;
    if (state.loop.in_game) {
        TraceDrop(d.sender.address, PKT_JOIN, "the game has begun");
        return Dropped(Drop::kGameBegun);
    }

    // A retried join from an address that already holds a slot gets that
    // slot's setup again instead of a second slot.
    if (int held = SlotOnChannel(slots, d.sender.channel); held != -1) {
        if (!MayAnswer(d, state)) return HeldBack(Drop::kOverReplyBudget, held);
        SendSetup(d, settings, slots[held], held,
                  Con_LineAllowed(state.lines.join_again, 0, d.now_ms));
        return {Action::kAnswered, Drop::kNone, held, false};
    }

    int s = ChooseSlot(slots, GetI16(d.buffer, JOIN_SLOT), settings.player_count);
    if (s == settings.player_count || s < 0 || s >= kMaxSlots) {
        TraceDrop(d.sender.address, PKT_JOIN, "the game is full");
        return Dropped(Drop::kGameFull);
    }
    if (!MayAnswer(d, state)) return HeldBack(Drop::kOverReplyBudget);

    int channel = d.sender.channel;
    if (channel == -1) {
        channel = I_BindPeer(d.sender.address, BusyChannels(slots));
        if (channel == -1) {  // cannot be reached: refuse the join
            TraceDrop(d.sender.address, PKT_JOIN, "no channel free to reach it on");
            return Dropped(Drop::kNoChannel);
        }
    }
    slots[s].channel = channel;
    slots[s].state = PS_CONNECTED;
    slots[s].last_heard_ms = d.now_ms;
    state.relay[s] = TicRelay{};
    SendSetup(d, settings, slots[s], s, true);
    return {Action::kAnswered, Drop::kNone, s, true};
}
