#include "server/slots.h"

#include <cstdarg>
#include <limits>

#include "console/console.h"
#include "net/drops.h"
#include "net/transport.h"

static_assert(kMaxChannels <= std::numeric_limits<uint32_t>::digits,
              "BusyChannels keeps a channel in each bit of its mask");

namespace {

// What both sender checks share: the slot byte names a slot, and the
// datagram arrived on that slot's channel; a free slot passes only when
// `free_counts`.
bool SenderOn(const SlotTable& slots, int s, int type, bool free_counts) {
    if (!SlotByteInRange(s, type)) return false;
    if (!free_counts && slots[s].state == PS_FREE) {
        TraceLastDrop(type, "slot %d is free", s);
        return false;
    }
    if (I_LastSenderChannel() != slots[s].channel) {
        TraceLastDrop(type, "not from slot %d's address", s);
        return false;
    }
    return true;
}

}  // namespace

void ResetSlots(SlotTable& slots) {
    for (PlayerSlot& slot : slots) {
        slot.state = PS_FREE;
        slot.join_tic = INT_MAX;
        slot.quit_tic = 0;
    }
}

void TraceLastDrop(int type, const char* format, ...) {
    if (!DropsTraced()) return;
    va_list args;
    va_start(args, format);
    TraceDropV(I_LastSenderAddress(), type, format, args);
    va_end(args);
}

bool SlotByteInRange(int s, int type) {
    if (s >= 0 && s < kMaxSlots) return true;
    TraceLastDrop(type, "slot byte %d out of range", s);
    return false;
}

bool SenderOwnsSlot(const SlotTable& slots, int s, int type) {
    return SenderOn(slots, s, type, false);
}

bool SenderOnSlotChannel(const SlotTable& slots, int s, int type) {
    return SenderOn(slots, s, type, true);
}

int SlotHeldBySender(const SlotTable& slots) {
    int channel = I_LastSenderChannel();
    if (channel == -1) return -1;
    for (int s = 0; s < kMaxSlots; ++s)
        if (slots[s].state != PS_FREE && slots[s].channel == channel) return s;
    return -1;
}

bool IsFromJoinedSlot(const SlotTable& slots) { return SlotHeldBySender(slots) != -1; }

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
