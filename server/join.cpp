#include "server/join.h"

#include <algorithm>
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

bool ScheduleSetupRepeat(SetupRepeats& repeats, int slot, int channel, uint64_t now_ms) {
    if (repeats.count == kMaxSetupRepeats) return false;
    // Every repeat is due the same time after its first, so appending keeps
    // the table in the order they fall due.
    repeats.pending[static_cast<size_t>(repeats.count++)] = {now_ms + kSetupRepeatMs, slot,
                                                             channel};
    return true;
}

void SendDueSetupRepeats(SetupRepeats& repeats, const ServerSettings& settings,
                         const SlotTable& slots, std::span<uint8_t> scratch, uint64_t now_ms) {
    int done = 0;
    while (done < repeats.count && repeats.pending[static_cast<size_t>(done)].due_ms <= now_ms) {
        const SetupRepeat& r = repeats.pending[static_cast<size_t>(done++)];
        const PlayerSlot& slot = slots[r.slot];
        if (slot.state == PS_FREE || slot.channel != r.channel) continue;
        size_t length = BuildSetupPacket(scratch, settings, r.slot);
        I_SendToChannel(scratch.first(length), r.channel);
    }
    std::copy(repeats.pending.begin() + done, repeats.pending.begin() + repeats.count,
              repeats.pending.begin());
    repeats.count -= done;
}

uint64_t NextSetupRepeatDue(const SetupRepeats& repeats) {
    return repeats.count == 0 ? UINT64_MAX : repeats.pending[0].due_ms;
}

// Sends the slot's setup now and again after a pause, so one lost datagram
// costs the client nothing; the loop sends the second. The join line is
// printed when `print_line` says so.
static void SendSetup(const Datagram& d, const ServerSettings& settings, const PlayerSlot& slot,
                      int s, bool print_line, SetupRepeats& repeats) {
    std::span<uint8_t> buffer = d.buffer;
    // The join line names the client by the address its join came from.
    if (print_line) {
        std::array<char, kPeerAddressTextLength> from{};
        FormatPeerAddress(d.sender.address, from);
        Con_Out(0, "Join by %s (channel %d) as player %d\n", from.data(), slot.channel, s);
    }
    size_t length = BuildSetupPacket(buffer, settings, s);
    I_SendToChannel(buffer.first(length), slot.channel);
    if (ScheduleSetupRepeat(repeats, s, slot.channel, d.now_ms)) return;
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
// `holds_slot`: the sender holds a slot, which leaves out the strangers'
// share.
static bool MayAnswer(const Datagram& d, ServerState& state, bool holds_slot) {
    if (TakeAnswer(state.budget, d.sender.address, d.sender.local, d.length,
                   JoinAnswerBytes(state.settings), LargestAnswer(state.settings), holds_slot,
                   d.now_ms))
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
        if (!MayAnswer(d, state, true)) return HeldBack(Drop::kOverReplyBudget, held);
        SendSetup(d, settings, slots[held], held,
                  Con_LineAllowed(state.lines.join_again, 0, d.now_ms), state.setup_repeats);
        return {Action::kAnswered, Drop::kNone, held, false};
    }

    // With -H, one host (behind it maybe many ports) holds at most so many
    // slots; off by default, since players behind one NAT share an address.
    if (settings.slots_per_host > 0 &&
        SlotsHeldByHost(slots, d.sender.address) >= settings.slots_per_host) {
        TraceDrop(d.sender.address, PKT_JOIN,
                  "its host already holds as many slots as -H %d allows", settings.slots_per_host);
        return Dropped(Drop::kSlotsPerHost);
    }

    int s = ChooseSlot(slots, GetI16(d.buffer, JOIN_SLOT), settings.player_count);
    if (s == settings.player_count || s < 0 || s >= kMaxSlots) {
        TraceDrop(d.sender.address, PKT_JOIN, "the game is full");
        return Dropped(Drop::kGameFull);
    }
    if (!MayAnswer(d, state, false)) return HeldBack(Drop::kOverReplyBudget);

    int channel = d.sender.channel;
    if (channel == -1) {
        channel = I_BindPeer(d.sender.address, BusyChannels(slots));
        if (channel == -1) {  // cannot be reached: refuse the join
            TraceDrop(d.sender.address, PKT_JOIN, "no channel free to reach it on");
            return Dropped(Drop::kNoChannel);
        }
    }
    slots[s].channel = channel;
    slots[s].address = d.sender.address;
    slots[s].state = PS_CONNECTED;
    slots[s].last_heard_ms = d.now_ms;
    state.relay[s] = TicRelay{};
    SendSetup(d, settings, slots[s], s, true, state.setup_repeats);
    return {Action::kAnswered, Drop::kNone, s, true};
}
