// The table of peers a transport reaches by channel: each channel holds one
// bound remote address. Pure code (no socket, no clock), so the real
// endpoint and the in-process fake share it and every test runs this logic.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "net/address.h"

// Channels a table offers; a channel stands for one bound remote address.
// Slot holders' channels are passed as a bit mask, one bit a channel.
inline constexpr int kMaxChannels = 32;
static_assert(kMaxChannels <= std::numeric_limits<uint32_t>::digits,
              "a busy-channel mask keeps a channel in each bit");

struct ChannelTable {
    std::array<bool, kMaxChannels> bound{};
    std::array<PeerAddress, kMaxChannels> address{};
    int next = 0;  // only grows; channels from it on were never bound
};

// The channel `address` is bound to, -1 for none.
int ChannelOf(const ChannelTable& table, const PeerAddress& address);

// Binds `address` to the next unused channel; once every channel has been
// used, unbinds and reuses the lowest channel whose bit is clear in
// `busy_channels`. Returns the channel, or -1 when none could be bound.
int BindChannel(ChannelTable& table, const PeerAddress& address, uint32_t busy_channels);

// The address bound to `channel`; nullptr when the channel holds none.
const PeerAddress* ChannelAddress(const ChannelTable& table, int channel);
