#include "server/recording.h"

#include <array>
#include <climits>
#include <vector>

#include "net/clock.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "record/writer.h"
#include "server/join.h"
#include "server/loop.h"

SlotSnapshot TakeSlotSnapshot(const ServerState& state) {
    SlotSnapshot snapshot;
    if (!Recording(state.record)) return snapshot;
    const SlotTable& slots = state.slots;
    for (int s = 0; s < kMaxSlots; ++s) {
        snapshot.states[s] = slots[s].state;
        snapshot.quit_tics[s] = slots[s].quit_tic;
    }
    return snapshot;
}

void OpenGameRecord(ServerState& state, int64_t start_time) {
    const ServerSettings& settings = state.settings;
    if (!settings.records_directory) return;
    // The setup as slot 0 is sent it.
    std::array<uint8_t, kMaxPacketLength> setup;
    size_t length = BuildSetupPacket(setup, settings, 0);
    RecordHeaderInfo info{
        .start_time = start_time,
        .port = I_LocalPort(),
        .players = static_cast<uint8_t>(settings.player_count),
        .extra_tics = static_cast<uint8_t>(settings.extra_tics),
        .addresses = settings.record_addresses,
        .server_version = LUMDRA_VERSION,
        .setup = std::span<const uint8_t>(setup).subspan(SETUP_RECORD, length - SETUP_RECORD),
    };
    std::vector<RecordWad> wads;
    for (const WadEntry& wad : settings.wads)
        wads.push_back({wad.name, wad.url ? &*wad.url : nullptr});
    OpenRecord(state.record, settings.records_directory->c_str(), info, wads, I_Milliseconds());
}

void RecordDatagram(ServerState& state, const SlotSnapshot& before, const Datagram& d, int type,
                    const HandlerOutcome& outcome) {
    GameRecord& record = state.record;
    if (!Recording(record)) return;
    const SlotTable& slots = state.slots;
    uint64_t now_ms = d.now_ms;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (before.states[s] == PS_FREE && slots[s].state != PS_FREE)
            RecordJoin(record, now_ms, s, d.sender.address);
        if (before.states[s] != PS_FREE && slots[s].state == PS_FREE)
            RecordLeave(record, now_ms, s, LEAVE_PULLED_OUT);
    }
    bool relayed = outcome.action == Action::kRelayed;
    int s = outcome.slot;
    if (s < 0 || s >= kMaxSlots) return;
    if (type == PKT_MISC && relayed) {
        RecordMisc(record, now_ms, s, d.bytes());
    } else if (type == PKT_QUIT && state.loop.in_game) {
        bool left = before.quit_tics[s] == INT_MAX && slots[s].quit_tic != INT_MAX &&
                    slots[s].state == PS_PLAYING;
        // The last one out is not relayed: the game ends instead.
        std::span<const uint8_t> packet = relayed ? d.bytes() : std::span<const uint8_t>();
        if (left) RecordQuit(record, now_ms, s, QUIT_PACKET, slots[s].quit_tic, packet);
        else if (relayed && before.states[s] == PS_PLAYING)
            RecordQuit(record, now_ms, s, QUIT_REPEATED, slots[s].quit_tic, packet);
    }
}

void RecordPhaseChecks(ServerState& state, const SlotSnapshot& before, uint64_t now_ms) {
    GameRecord& record = state.record;
    if (!Recording(record)) return;
    uint8_t playing = 0;
    bool started = false;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (before.states[s] != PS_FREE && state.slots[s].state == PS_FREE)
            RecordLeave(record, now_ms, s, LEAVE_UNCONFIRMED);
        if (state.slots[s].state == PS_PLAYING) {
            playing = static_cast<uint8_t>(playing | (1u << s));
            started = started || before.states[s] != PS_PLAYING;
        }
    }
    if (started) RecordStart(record, now_ms, playing);
}

void RecordTimeOut(ServerState& state, int slot, bool in_game, int32_t leave_tic,
                   std::span<const uint8_t> relayed, uint64_t now_ms) {
    if (!Recording(state.record)) return;
    if (in_game) RecordQuit(state.record, now_ms, slot, QUIT_TIMEOUT, leave_tic, relayed);
    else RecordLeave(state.record, now_ms, slot, LEAVE_IDLE);
}

void EndGameRecord(ServerState& state, const char* summary, uint64_t now_ms) {
    EndRecord(state.record, now_ms, state.loop.in_game, state.loop.resends_served, summary);
}
