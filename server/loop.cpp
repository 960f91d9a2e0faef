#include "server/loop.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <array>

#include "net/clock.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"
#include "server/handshake.h"
#include "server/idle.h"
#include "server/join.h"
#include "server/quits.h"
#include "server/relay.h"
#include "server/signals.h"
#include "server/wad.h"
#include "settings/cmdline.h"

namespace {

// Process-wide, because the exit handler must reach the slot table.
ServerState server;

// The exit handler: tells every joined client the server is going down.
void SendShutdownNotice() {
    std::array<uint8_t, kHeaderLength> packet{};
    PutHeader(packet, PKT_SHUTDOWN, 0);
    BroadcastPacket(server.slots, packet);
}

void ExitOnSignal() {
    int signo = PendingSignal();
    if (signo == 0) return;
    char text[80];
    snprintf(text, sizeof text, "signal %d", signo);
    Con_Out(0, "Received signal: %s\n", text);
    exit(1);
}

void PrintStatusLine(const SlotTable& slots) {
    char letters[kMaxSlots + 1];
    for (int s = 0; s < kMaxSlots; ++s) letters[s] = SlotLetter(slots[s].state);
    letters[kMaxSlots] = '\0';
    Con_Err("Player states: [%s]\n", letters);
}

void HandlePacket(ServerState& state, std::span<uint8_t> buffer, size_t length, uint64_t now);

}  // namespace

void DispatchPacket(ServerState& state, std::span<uint8_t> buffer, size_t length) {
    uint64_t now = I_Milliseconds();
    bool from_player = IsFromJoinedSlot(state.slots);
    // Any datagram that got through the checksum shows its sender is there.
    if (IdleLimitSet(state.settings)) NoteHeard(state.slots, now);
    HandlePacket(state, buffer, length, now);
    // A player's own pull-out counts as well.
    if (from_player || IsFromJoinedSlot(state.slots)) state.loop.heard_player = true;
}

namespace {

void HandlePacket(ServerState& state, std::span<uint8_t> buffer, size_t length, uint64_t now) {
    if (length <= OFS_TYPE) return;  // no type byte
    Con_Out(3, "Received packet:");
    uint8_t type = buffer[OFS_TYPE];
    switch (type) {
        case PKT_JOIN:
            HandleJoin(buffer, length, state.settings, state.slots, state.relay, state.loop,
                       state.budget, state.lines.join_again, now);
            break;
        case PKT_GO:
            HandleGo(buffer, length, state.slots, state.loop);
            break;
        case PKT_CLIENT_TICS:
            HandleClientTics(buffer, length, state.settings, state.slots, state.relay, state.loop);
            break;
        case PKT_RESEND:
            HandleResend(buffer, length, state.settings, state.slots, state.relay, state.loop, now);
            break;
        case PKT_MISC:
            HandleMisc(buffer, length, state.slots);
            break;
        case PKT_QUIT:
            HandleQuit(buffer, length, state.slots, state.loop);
            break;
        case PKT_WAD:
            HandleWad(buffer, length, state.settings, state.slots, state.loop, state.budget,
                      state.lines.wad_request, now);
            break;
        default:
            if (Con_LineAllowed(state.lines.unrecognised, 0, now))
                Con_Out(0, "Unrecognised packet type %d\n", type);
            break;
    }
}

// The reports of lines and answers held back whose interval has ended.
void ReportWhatWasHeldBack(ServerState& state, uint64_t now) {
    Con_ReportSuppressed(state.lines.unrecognised, now);
    Con_ReportSuppressed(state.lines.wad_request, now);
    Con_ReportSuppressed(state.lines.join_again, now);
    ReportHeldBack(state.budget, now);
}

}  // namespace

uint32_t LoopAwaitMilliseconds(const ServerState& state, uint64_t now) {
    uint64_t due = std::min({Con_ReportDue(state.lines.unrecognised),
                             Con_ReportDue(state.lines.wad_request),
                             Con_ReportDue(state.lines.join_again), HeldBackReportDue(state.budget)});
    uint64_t wait = IdleAwaitMilliseconds(state, now);
    if (due != UINT64_MAX) wait = std::min(wait, due > now ? due - now : 0);
    return static_cast<uint32_t>(wait);
}

void FinishPass(ServerState& state) {
    bool was_in_game = state.loop.in_game;
    RunPhaseChecks(state.settings, state.slots, state.loop);
    uint64_t now = I_Milliseconds();
    if (IdleLimitSet(state.settings)) {
        if (!was_in_game && state.loop.in_game) StartIdleClocks(state.slots, now);
        TimeOutIdlePlayers(state, now);
        if (state.loop.exit_requested) return;  // the last player timed out
    }
    if (state.loop.in_game) RunSendPhase(state.settings, state.slots, state.relay, state.loop);
    // The first pass always counts; after it only passes that heard a
    // player, so a flood of strangers' datagrams cannot drive the line.
    if (state.loop.status_counter == 0 || state.loop.heard_player) {
        uint32_t mask = state.loop.in_game ? 255 : 15;
        if ((state.loop.status_counter & mask) == 0) PrintStatusLine(state.slots);
        ++state.loop.status_counter;
    }
    state.loop.heard_player = false;
    ReportWhatWasHeldBack(state, now);
}

void RunLoopPass(ServerState& state) {
    {
        // The receive buffer is kept from pass to pass rather than made anew:
        // handlers build replies in it and read only what was received.
        static std::array<uint8_t, kMaxPacketLength> buffer;
        I_AwaitPacket(LoopAwaitMilliseconds(state, I_Milliseconds()));
        ExitOnSignal();
        while (size_t n = I_ReceivePacket(buffer)) {
            DispatchPacket(state, buffer, n);
            if (state.loop.exit_requested) exit(state.loop.exit_status);
            ExitOnSignal();
        }
    }
    FinishPass(state);
    if (state.loop.exit_requested) exit(state.loop.exit_status);
}

int ServerMain(int argc, char** argv) {
    Con_Init();
    ServerState& state = server;
    ServerSettings& settings = state.settings;
    if (int status = ParseCommandLine(argc, argv, settings); status != 0) return status;

    settings.setup.opt_t = static_cast<uint8_t>(settings.t_value);
    settings.setup.extra_tics = static_cast<uint8_t>(settings.extra_tics);
    PutStartTimeStamp(settings.setup, static_cast<int64_t>(time(nullptr)));

    I_StartNetwork();
    if (!I_InitSockets(settings.port))
        I_Fatal("I_InitSockets: failed to open UDP port %d\n", settings.port);
    // The handler only records the signal and wakes the wait, so it can go in
    // before the banner: a signal from then on always ends the process through
    // the loop, with its message and the shutdown notice.
    InstallSignalHandlers(I_LocalPort());
    Con_Out(0, "Listening on port %d, waiting for %d players\n", settings.port,
            settings.player_count);

    ResetSlots(state.slots);
    for (const WadEntry& wad : settings.wads)
        Con_Out(0, "Wad %s (%s)\n", wad.name.c_str(), wad.url ? wad.url->c_str() : "");

    atexit(SendShutdownNotice);
    for (;;) RunLoopPass(state);
}
