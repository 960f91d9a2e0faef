#include "net/channels.h"

#include <algorithm>
#include <cstddef>

namespace {

int Bind(ChannelTable& table, int channel, const PeerAddress& address) {
    if (channel < 0 || channel >= kMaxChannels) return -1;
    table.bound[static_cast<size_t>(channel)] = true;
    table.address[static_cast<size_t>(channel)] = address;
    return channel;
}

}  // namespace

// Searched from the highest channel down; none from table.next on has ever
// been bound.
int ChannelOf(const ChannelTable& table, const PeerAddress& address) {
    for (int channel = std::min(table.next, kMaxChannels) - 1; channel >= 0; --channel) {
        size_t c = static_cast<size_t>(channel);
        if (table.bound[c] && table.address[c] == address) return channel;
    }
    return -1;
}

int BindChannel(ChannelTable& table, const PeerAddress& address, uint32_t busy_channels) {
    if (table.next < kMaxChannels) return Bind(table, table.next++, address);
    for (int channel = 0; channel < kMaxChannels; ++channel) {
        if (busy_channels & (1u << channel)) continue;
        table.bound[static_cast<size_t>(channel)] = false;
        return Bind(table, channel, address);
    }
    return -1;
}

const PeerAddress* ChannelAddress(const ChannelTable& table, int channel) {
    if (channel < 0 || channel >= kMaxChannels) return nullptr;
    size_t c = static_cast<size_t>(channel);
    return table.bound[c] ? &table.address[c] : nullptr;
}
