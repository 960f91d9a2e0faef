#include "server/quits.h"

#include <algorithm>
#include <climits>

#include "net/protocol.h"
#include "console/console.h"

namespace {

// The tic a departing player actually leaves at. Tics below the highest
// lowest-tic may already have been relayed, so leaving earlier would change
// which entries their repeats carry. INT_MAX means "still in", so a player
// who has left never holds it, and a second quit can always be told apart.
int32_t EffectiveQuitTic(int32_t requested, int32_t highest_low) {
    return std::min(std::max(requested, highest_low), INT_MAX - 1);
}

}  // namespace

void HandleMisc(std::span<uint8_t> buffer, size_t length, const SlotTable& slots) {
    if (!HasBytes(length, MISC_SLOT, 1)) return;
    int s = GetU8(buffer, MISC_SLOT);
    // A free slot is nobody's, whoever shares its recorded channel.
    if (s >= kMaxSlots || slots[s].state == PS_FREE || !IsFromSlot(slots, s)) return;
    BroadcastPacket(slots, buffer.first(length));
    Con_Out(3, "misc from %d\n", s);
}

void HandleQuit(std::span<uint8_t> buffer, size_t length, SlotTable& slots, LoopState& loop) {
    if (!HasBytes(length, QUIT_SLOT, 1)) return;
    int s = GetU8(buffer, QUIT_SLOT);
    if (s >= kMaxSlots || !IsFromSlot(slots, s)) return;
    PlayerSlot& slot = slots[s];

    if (!loop.in_game && slot.state != PS_FREE) {
        // Pulling out before the game frees the slot; its channel stays recorded.
        Con_Out(0, "player %d pulls out\n", s);
        if (slot.state == PS_CONFIRMED) --loop.players_in;
        slot.state = PS_FREE;
    } else if (slot.quit_tic == INT_MAX) {
        // Only the first quit of a player still in counts; later ones are
        // just relayed again.
        slot.quit_tic = EffectiveQuitTic(GetI32(buffer, OFS_TIC), loop.highest_low);
        --loop.players_in;
        Con_Out(1, "%d quits at %ld (%d left)\n", s, static_cast<long>(slot.quit_tic),
                loop.players_in);
        if (loop.in_game && loop.players_in == 0) {
            // The last player has gone: end the process without relaying the
            // quit; the exit handler tells everyone PKT_SHUTDOWN.
            loop.exit_requested = true;
            loop.exit_status = 0;
            return;
        }
    }
    BroadcastPacket(slots, buffer.first(length));
}
