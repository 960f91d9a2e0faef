#include "server/quits.h"

#include <algorithm>
#include <climits>

#include "net/drops.h"
#include "net/protocol.h"
#include "console/console.h"

namespace {

// Tics below the highest lowest-tic may already have been relayed, so
// leaving earlier would change which entries their repeats carry.
int32_t LeaveTic(int32_t requested, int32_t highest_low) {
    return std::max(requested, highest_low);
}

// A quit tic of INT_MAX means "still in", so a player who leaves at INT_MAX
// is stored one below it: a second quit can always be told apart, and no
// game ever reaches that tic.
int32_t StoredQuitTic(int32_t leave_tic) { return std::min(leave_tic, INT_MAX - 1); }

}  // namespace

int32_t TakePlayerOut(PlayerSlot& slot, int32_t requested, LoopState& loop) {
    int32_t leave = LeaveTic(requested, loop.highest_low);
    slot.quit_tic = StoredQuitTic(leave);
    --loop.players_in;
    if (loop.in_game && loop.players_in == 0) {
        // The last player has gone; the loop ends and tells everyone
        // PKT_SHUTDOWN.
        loop.exit_requested = true;
        loop.exit_status = 0;
    }
    return leave;
}

void FreeBeforeGame(PlayerSlot& slot, LoopState& loop) {
    if (slot.state == PS_CONFIRMED) --loop.players_in;
    slot.state = PS_FREE;
}

HandlerOutcome HandleMisc(const Datagram& d, ServerState& state) {
    int s = GetU8(d.buffer, MISC_SLOT);
    if (Drop why = CheckSenderOwnsSlot(state.slots, d, s, PKT_MISC); why != Drop::kNone)
        return Dropped(why);
    // Relaying it costs its bytes once for every slot it goes to.
    size_t to = 0;
    for (const PlayerSlot& slot : state.slots) to += slot.state != PS_FREE;
    if (!TakeSlotBytes(state.relay[s].sent_back, d.length * to)) {
        TraceDrop(d.sender.address, PKT_MISC, "over slot %d's byte budget (%zu bytes to relay)", s,
                  d.length * to);
        return HeldBack(Drop::kOverSlotBytes, s);
    }
    BroadcastPacket(state.slots, d.bytes());
    if (Con_Shows(3)) Con_Out(3, "misc from %d\n", s);
    return {Action::kRelayed, Drop::kNone, s, false};
}

HandlerOutcome HandleQuit(const Datagram& d, ServerState& state) {
    SlotTable& slots = state.slots;
    LoopState& loop = state.loop;
    int s = GetU8(d.buffer, QUIT_SLOT);
    // A quit naming a free slot from the channel it last held changes
    // nothing but is relayed, as a repeated quit is.
    if (Drop why = CheckSenderOnSlotChannel(slots, d, s, PKT_QUIT); why != Drop::kNone)
        return Dropped(why);
    PlayerSlot& slot = slots[s];

    bool changed = false;
    if (!loop.in_game && slot.state != PS_FREE) {
        // Pulling out before the game frees the slot; its channel stays recorded.
        Con_Out(0, "player %d pulls out\n", s);
        FreeBeforeGame(slot, loop);
        changed = true;
    } else if (slot.quit_tic == INT_MAX) {
        // Only the first quit of a player still in counts; later ones are
        // just relayed again.
        int32_t leave = TakePlayerOut(slot, GetI32(d.buffer, OFS_TIC), loop);
        Con_Out(1, "%d quits at %ld (%d left)\n", s, static_cast<long>(leave), loop.players_in);
        // The last one out is not relayed.
        if (loop.exit_requested) return {Action::kTaken, Drop::kNone, s, true};
        changed = true;
    }
    BroadcastPacket(slots, d.bytes());
    return {Action::kRelayed, Drop::kNone, s, changed};
}
