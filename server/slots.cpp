#include "server/slots.h"

#include "net/drops.h"
#include "net/transport.h"

namespace {

// What both sender checks share: the slot byte names a slot, and the
// datagram arrived on that slot's channel; a free slot passes only when
// `free_counts`.
Drop CheckSenderOn(const SlotTable& slots, const Datagram& d, int s, int type, bool free_counts) {
    if (Drop why = CheckSlotByte(d, s, type); why != Drop::kNone) return why;
    if (!free_counts && slots[s].state == PS_FREE) {
        TraceDrop(d.sender.address, type, "slot %d is free", s);
        return Drop::kSlotFree;
    }
    if (d.sender.channel != slots[s].channel) {
        TraceDrop(d.sender.address, type, "not from slot %d's address", s);
        return Drop::kNotFromSlot;
    }
    return Drop::kNone;
}

}  // namespace

void ResetSlots(SlotTable& slots) {
    for (PlayerSlot& slot : slots) {
        slot.state = PS_FREE;
        slot.join_tic = INT_MAX;
        slot.quit_tic = 0;
    }
}

Drop CheckSlotByte(const Datagram& d, int s, int type) {
    if (s >= 0 && s < kMaxSlots) return Drop::kNone;
    TraceDrop(d.sender.address, type, "slot byte %d out of range", s);
    return Drop::kSlotOutOfRange;
}

Drop CheckSenderOwnsSlot(const SlotTable& slots, const Datagram& d, int s, int type) {
    return CheckSenderOn(slots, d, s, type, false);
}

Drop CheckSenderOnSlotChannel(const SlotTable& slots, const Datagram& d, int s, int type) {
    return CheckSenderOn(slots, d, s, type, true);
}

int SlotOnChannel(const SlotTable& slots, int channel) {
    if (channel == -1) return -1;
    for (int s = 0; s < kMaxSlots; ++s)
        if (slots[s].state != PS_FREE && slots[s].channel == channel) return s;
    return -1;
}

int SlotsHeldByHost(const SlotTable& slots, const PeerAddress& host) {
    int n = 0;
    for (const PlayerSlot& slot : slots)
        n += slot.state != PS_FREE && HostKey(slot.address) == HostKey(host);
    return n;
}

char SlotLetter(PlayerState state) {
    switch (state) {
        case PS_FREE: return ' ';
        case PS_CONNECTED: return 'c';
        case PS_READY: return 'r';
        case PS_CONFIRMED: return 'g';
        case PS_PLAYING: return 'p';
    }
    return '?';  // not a PlayerState
}

uint32_t BusyChannels(const SlotTable& slots) {
    uint32_t busy = 0;
    for (const PlayerSlot& slot : slots)
        if (slot.state != PS_FREE && slot.channel >= 0 && slot.channel < kMaxChannels)
            busy |= 1u << slot.channel;
    return busy;
}

void BroadcastPacket(const SlotTable& slots, std::span<uint8_t> packet) {
    I_HoldSends();  // one system call for all of them
    for (const PlayerSlot& slot : slots)
        if (slot.state != PS_FREE) I_SendToChannel(packet, slot.channel);
    I_FlushSends();
}
