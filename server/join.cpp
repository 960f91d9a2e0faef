#include "server/join.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"
#include "server/loop.h"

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
static void SendSetup(std::span<uint8_t> buffer, const ServerSettings& settings,
                      const PlayerSlot& slot, int s, bool print_line, SetupRepeats& repeats,
                      uint64_t now_ms) {
    // The join line names the client by the address its join came from.
    if (print_line) {
        std::array<char, kPeerAddressTextLength> from{};
        FormatPeerAddress(I_LastSenderAddress(), from);
        Con_Out(0, "Join by %s (channel %d) as player %d\n", from.data(), slot.channel, s);
    }
    size_t length = BuildSetupPacket(buffer, settings, s);
    I_SendToChannel(buffer.first(length), slot.channel);
    if (ScheduleSetupRepeat(repeats, s, slot.channel, now_ms)) return;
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
static bool MayAnswer(const ServerSettings& settings, LoopState& loop, ReplyBudget& budget,
                      size_t length, bool holds_slot, uint64_t now_ms) {
    if (TakeAnswer(budget, I_LastSenderAddress(), I_LastSenderIsLocal(), length,
                   JoinAnswerBytes(settings), LargestAnswer(settings), holds_slot, now_ms))
        return true;
    ++loop.answers_held_back;
    TraceLastDrop(PKT_JOIN, "over the reply budget");
    return false;
}

void HandleJoin(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
                SlotTable& slots, RelayTable& relay, LoopState& loop, ReplyBudget& budget,
                LineLimit& again, SetupRepeats& repeats, uint64_t now_ms) {
    if (loop.in_game) {
        TraceLastDrop(PKT_JOIN, "the game has begun");
        return;
    }

    // A retried join from an address that already holds a slot gets that
    // slot's setup again instead of a second slot.
    if (int held = SlotHeldBySender(slots); held != -1) {
        if (!MayAnswer(settings, loop, budget, length, true, now_ms)) return;
        SendSetup(buffer, settings, slots[held], held, Con_LineAllowed(again, 0, now_ms), repeats,
                  now_ms);
        return;
    }

    // With -H, one host (behind it maybe many ports) holds at most so many
    // slots; off by default, since players behind one NAT share an address.
    if (settings.slots_per_host > 0 &&
        SlotsHeldByHost(slots, I_LastSenderAddress()) >= settings.slots_per_host) {
        TraceLastDrop(PKT_JOIN, "its host already holds as many slots as -H %d allows",
                      settings.slots_per_host);
        return;
    }

    int s = ChooseSlot(slots, GetI16(buffer, JOIN_SLOT), settings.player_count);
    if (s == settings.player_count || s < 0 || s >= kMaxSlots) {
        TraceLastDrop(PKT_JOIN, "the game is full");
        return;
    }
    if (!MayAnswer(settings, loop, budget, length, false, now_ms)) return;

    int channel = I_LastSenderChannel();
    if (channel == -1) {
        channel = I_BindPeer(I_LastSenderAddress(), BusyChannels(slots));
        if (channel == -1) {  // cannot be reached: refuse the join
            TraceLastDrop(PKT_JOIN, "no channel free to reach it on");
            return;
        }
    }
    slots[s].channel = channel;
    slots[s].address = I_LastSenderAddress();
    slots[s].state = PS_CONNECTED;
    slots[s].last_heard_ms = now_ms;
    relay[s] = TicRelay{};
    SendSetup(buffer, settings, slots[s], s, true, repeats, now_ms);
}
