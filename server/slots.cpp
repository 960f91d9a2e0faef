#include "server/slots.h"

#include "net/transport.h"

static_assert(kMaxChannels <= 32, "BusyChannels keeps a channel in each bit of 32");

void ResetSlots(SlotTable& slots) {
    for (PlayerSlot& slot : slots) {
        slot.state = PS_FREE;
        slot.join_tic = INT_MAX;
        slot.quit_tic = 0;
    }
}

bool IsFromSlot(const SlotTable& slots, int s) {
    return s >= 0 && s < kMaxSlots && I_LastSenderChannel() == slots[s].channel;
}

bool IsFromJoinedSlot(const SlotTable& slots) {
    int channel = I_LastSenderChannel();
    if (channel == -1) return false;
    for (const PlayerSlot& slot : slots)
        if (slot.state != PS_FREE && slot.channel == channel) return true;
    return false;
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
