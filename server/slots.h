// The player slot table: four slots, numbered 0 to 3, for the life of the
// process. A packet is from slot s when it arrived on slot s's channel.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <span>

enum PlayerState : int {
    PS_FREE = 0,       // ' '
    PS_CONNECTED = 1,  // 'c': joined, has the setup, not yet ready
    PS_READY = 2,      // 'r': has sent PKT_GO
    PS_CONFIRMED = 3,  // 'g': has sent PKT_GO again inside the window
    PS_PLAYING = 4,    // 'p': in the running game
};

struct PlayerSlot {
    PlayerState state = PS_FREE;
    int channel = 0;             // transport channel the client is reached on
    int32_t join_tic = INT_MAX;  // first tic of this slot that is relayed
    int32_t quit_tic = 0;        // first tic no longer relayed
    uint64_t last_heard_ms = 0;  // when the client was last heard (idle limit only)
};

inline constexpr int kMaxSlots = 4;
using SlotTable = std::array<PlayerSlot, kMaxSlots>;

// Frees every slot; channels keep what they hold.
void ResetSlots(SlotTable& slots);

// Whether the most recent datagram arrived on slot s's channel.
bool IsFromSlot(const SlotTable& slots, int s);

// Whether the most recent datagram came from the address of a slot that is
// not free.
bool IsFromJoinedSlot(const SlotTable& slots);

// The letter the status line shows for a state.
char SlotLetter(PlayerState state);

// Bit c set for every channel c held by a slot that is not free (the
// transport's channels fit the 32 bits).
uint32_t BusyChannels(const SlotTable& slots);

// Sends the packet to every slot that is not free, slots 0 to 3 in order.
void BroadcastPacket(const SlotTable& slots, std::span<uint8_t> packet);
