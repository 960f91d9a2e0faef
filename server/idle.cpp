#include "server/idle.h"

#include <algorithm>
#include <array>
#include <climits>

#include "console/console.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "server/quits.h"
#include "server/relay.h"

namespace {

// A player still in whose next tic every other player is waiting for: no
// new tic can go out without it. A player ahead of the others is not.
bool HoldsGameBack(const PlayerSlot& slot, const TicRelay& relay, int64_t low) {
    return slot.state == PS_PLAYING && slot.quit_tic == INT_MAX && relay.next_expected == low;
}

// When a slot's silence reaches the limit.
uint64_t IdleFrom(const PlayerSlot& slot, const ServerSettings& settings) {
    return slot.last_heard_ms + static_cast<uint64_t>(settings.idle_limit_seconds) * 1000;
}

// The first slot that is idle at `now`, or -1.
int FirstIdle(const ServerState& state, uint64_t now) {
    int64_t low = LowestTic(state.slots, state.relay);
    for (int s = 0; s < kMaxSlots; ++s) {
        const PlayerSlot& slot = state.slots[s];
        if (HoldsGameBack(slot, state.relay[s], low) && now >= IdleFrom(slot, state.settings))
            return s;
    }
    return -1;
}

// Before the game every joined slot counts; a slot's silence runs from its
// join or the last datagram from its address.
bool WaitsInLobby(const PlayerSlot& slot) { return slot.state != PS_FREE; }

// The first lobby slot that is idle at `now`, or -1.
int FirstIdleInLobby(const ServerState& state, uint64_t now) {
    for (int s = 0; s < kMaxSlots; ++s)
        if (WaitsInLobby(state.slots[s]) && now >= IdleFrom(state.slots[s], state.settings))
            return s;
    return -1;
}

// A lobby slot gone silent leaves by the pull-out's path: freed, and its
// PKT_QUIT relayed to the others.
void TimeOutInLobby(int s, ServerState& state) {
    Con_Warn("Player %d timed out before the game\n", s);
    FreeBeforeGame(state.slots[s], state.loop);
    std::array<uint8_t, kQuitLength> quit{};
    PutHeader(quit, PKT_QUIT, 0);
    PutU8(quit, QUIT_SLOT, static_cast<uint8_t>(s));
    BroadcastPacket(state.slots, quit);
}

// The departure of a timed-out player, told to everyone as the PKT_QUIT its
// client would have sent for its next expected tic.
void TimeOut(int s, ServerState& state) {
    int32_t leave = TakePlayerOut(state.slots[s], state.relay[s].next_expected, state.loop);
    Con_Warn("Player %d timed out at tic %ld (%d left)\n", s, static_cast<long>(leave),
             state.loop.players_in);
    if (state.loop.exit_requested) return;  // the last one out is not relayed
    std::array<uint8_t, kQuitLength> quit{};
    PutHeader(quit, PKT_QUIT, leave);
    PutU8(quit, QUIT_SLOT, static_cast<uint8_t>(s));
    BroadcastPacket(state.slots, quit);
}

}  // namespace

int SlotHoldingGameBack(const ServerState& state) {
    int64_t low = LowestTic(state.slots, state.relay);
    for (int s = 0; s < kMaxSlots; ++s)
        if (HoldsGameBack(state.slots[s], state.relay[s], low)) return s;
    return -1;
}

bool IdleLimitSet(const ServerSettings& settings) { return settings.idle_limit_seconds > 0; }

void NoteHeard(SlotTable& slots, int channel, uint64_t now) {
    for (PlayerSlot& slot : slots)
        if (slot.state != PS_FREE && slot.channel == channel) slot.last_heard_ms = now;
}

void StartIdleClocks(SlotTable& slots, uint64_t now) {
    for (PlayerSlot& slot : slots) slot.last_heard_ms = now;
}

void TimeOutIdlePlayers(ServerState& state, uint64_t now) {
    if (!IdleLimitSet(state.settings)) return;
    if (!state.loop.in_game) {
        for (int s = FirstIdleInLobby(state, now); s >= 0; s = FirstIdleInLobby(state, now))
            TimeOutInLobby(s, state);
        return;
    }
    // Each departure may leave another silent player holding the game back.
    // A player leaves once, so this ends after at most four.
    for (int s = FirstIdle(state, now); s >= 0 && !state.loop.exit_requested;
         s = FirstIdle(state, now))
        TimeOut(s, state);
}

uint32_t IdleAwaitMilliseconds(const ServerState& state, uint64_t now) {
    if (!IdleLimitSet(state.settings)) return kAwaitMilliseconds;
    uint64_t wait = kAwaitMilliseconds;
    if (!state.loop.in_game) {
        for (const PlayerSlot& slot : state.slots) {
            if (!WaitsInLobby(slot)) continue;
            uint64_t due = IdleFrom(slot, state.settings);
            wait = std::min(wait, due > now ? due - now : 0);
        }
        return static_cast<uint32_t>(wait);
    }
    // Only a player holding the game back can become idle while no datagram
    // arrives: one that is ahead starts holding it only after another
    // player's datagram or departure, and each of those ends a pass.
    int64_t low = LowestTic(state.slots, state.relay);
    for (int s = 0; s < kMaxSlots; ++s) {
        const PlayerSlot& slot = state.slots[s];
        if (!HoldsGameBack(slot, state.relay[s], low)) continue;
        uint64_t due = IdleFrom(slot, state.settings);
        wait = std::min(wait, due > now ? due - now : 0);
    }
    return static_cast<uint32_t>(wait);
}
