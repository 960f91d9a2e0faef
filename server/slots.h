// The player slot table: kMaxSlots slots, numbered from 0, for the life of
// the process. A packet is from slot s when it arrived on slot s's channel.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <span>

#include "net/address.h"
#include "net/datagram.h"
#include "net/protocol.h"
#include "server/outcome.h"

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
    PeerAddress address{};       // where its join came from (slots per host)
};

using SlotTable = std::array<PlayerSlot, kMaxSlots>;

// Frees every slot; channels keep what they hold.
void ResetSlots(SlotTable& slots);

// The checks below return Drop::kNone when the datagram passes, else why
// it is dropped, with the drop line traced for `type` (nothing is formatted
// below kDropVerbosity).

// Whether s, a packet's slot byte, names a slot.
Drop CheckSlotByte(const Datagram& d, int s, int type);

// Whether `d`, naming slot s, is from the client that holds slot s: s names
// a slot, the slot is not free, and `d` arrived on its channel.
Drop CheckSenderOwnsSlot(const SlotTable& slots, const Datagram& d, int s, int type);

// The same except that a free slot counts too: `d` arrived on the channel
// slot s last held. Only a quit asks no more than this.
Drop CheckSenderOnSlotChannel(const SlotTable& slots, const Datagram& d, int s, int type);

// The slot that is not free whose channel is `channel` (the lowest, should
// two share one); -1 when there is none or `channel` is -1.
int SlotOnChannel(const SlotTable& slots, int channel);

// Slots that are not free held by `host`'s host (HostKey: IPv4 whole, IPv6
// by its /64), whatever the ports.
int SlotsHeldByHost(const SlotTable& slots, const PeerAddress& host);

// The letter the status line shows for a state.
char SlotLetter(PlayerState state);

// Bit c set for every channel c held by a slot that is not free (the
// transport's channels fit the 32 bits).
uint32_t BusyChannels(const SlotTable& slots);

// Sends the packet to every slot that is not free, in slot order.
void BroadcastPacket(const SlotTable& slots, std::span<uint8_t> packet);
