#include "server/handshake.h"

#include <array>

#include "net/drops.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"

namespace {

int CountInState(const SlotTable& slots, PlayerState state) {
    int n = 0;
    for (const PlayerSlot& slot : slots) n += slot.state == state;
    return n;
}

// Every confirmed slot becomes playing from tic 0 and every client that is
// not free hears PKT_GO twice, 10 ms apart, so one lost datagram does not
// leave it waiting.
void BeginGame(SlotTable& slots, LoopState& loop) {
    loop.in_game = true;
    Con_Out(0, "All players joined, beginning game.\n");
    for (PlayerSlot& slot : slots) {
        if (slot.state != PS_CONFIRMED) continue;
        slot.state = PS_PLAYING;
        slot.join_tic = 0;
        slot.quit_tic = INT_MAX;
    }
    std::array<uint8_t, kHeaderLength> go{};
    PutHeader(go, PKT_GO, 0);
    BroadcastPacket(slots, go);
    I_SleepMicroseconds(kRepeatPauseMicroseconds);
    BroadcastPacket(slots, go);
    I_SleepMicroseconds(kRepeatPauseMicroseconds);
}

// The window ran out: players who never confirmed lose their slot, the
// confirmed ones have to confirm again in the next window.
void FailWindow(SlotTable& slots, LoopState& loop) {
    loop.players_in = 0;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (slots[s].state == PS_READY) {
            slots[s].state = PS_FREE;
            Con_Warn("Player %d dropped, no PKT_GO received in confirmation\n", s);
        } else if (slots[s].state == PS_CONFIRMED) {
            slots[s].state = PS_READY;
        }
    }
}

}  // namespace

HandlerOutcome HandleGo(const Datagram& d, ServerState& state) {
    SlotTable& slots = state.slots;
    LoopState& loop = state.loop;
    if (loop.in_game) {
        TraceDrop(d.sender.address, PKT_GO, "the game has begun");
        return Dropped(Drop::kGameBegun);
    }
    int s = GetU8(d.buffer, GO_SLOT);
    if (Drop why = CheckSenderOwnsSlot(slots, d, s, PKT_GO); why != Drop::kNone)
        return Dropped(why);

    PlayerState was = slots[s].state;
    if (loop.confirm_countdown == 0) {
        slots[s].state = PS_READY;
    } else {
        if (slots[s].state != PS_CONFIRMED) ++loop.players_in;
        slots[s].state = PS_CONFIRMED;
    }
    return {Action::kTaken, Drop::kNone, s, slots[s].state != was};
}

void OpenWindow(LoopState& loop, uint64_t now_ms) {
    loop.confirm_countdown = kConfirmPasses;
    loop.confirm_opened_ms = now_ms;
}

bool CountWindowPass(LoopState& loop, uint64_t now_ms) {
    if (loop.confirm_countdown <= 0) return false;
    if (loop.confirm_countdown == 1 && now_ms - loop.confirm_opened_ms < kConfirmMinMs)
        return false;
    --loop.confirm_countdown;
    return loop.confirm_countdown == 0;
}

void RunPhaseChecks(const ServerSettings& settings, SlotTable& slots, LoopState& loop,
                    uint64_t now_ms) {
    if (!loop.in_game && CountInState(slots, PS_CONFIRMED) == settings.player_count)
        BeginGame(slots, loop);

    // The window runs down only on passes that heard a player, so strangers'
    // datagrams (or corrupt ones) cannot run it out under honest players,
    // and never in less than kConfirmMinMs, so one player cannot either.
    if (loop.heard_player && CountWindowPass(loop, now_ms) && !loop.in_game)
        FailWindow(slots, loop);

    // While every expected player is ready and nobody has confirmed yet, the
    // window opens afresh on every pass that heard a player, so it never
    // runs out on them; strangers' passes leave it (and its line) alone. The
    // line says the window opened: it is not repeated while it stays open.
    if (!loop.in_game && loop.heard_player &&
        CountInState(slots, PS_READY) == settings.player_count) {
        if (loop.confirm_countdown == 0) Con_Out(0, "All players ready, now confirming.\n");
        OpenWindow(loop, now_ms);
    }
}
