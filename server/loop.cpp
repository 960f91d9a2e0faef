#include "server/loop.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <array>
#include <span>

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

// What a finished game did, for its "Game over:" line and the service status.
void FormatGameSummary(std::span<char> out, const LoopState& loop, uint64_t now) {
    uint64_t lasted_ms = now - loop.game_start_ms;
    snprintf(out.data(), out.size(),
             "%llu.%llu s, %ld tics, %d player%s, %u resends served; datagrams dropped: "
             "%llu bad checksum, %u from strangers, %u held back",
             static_cast<unsigned long long>(lasted_ms / 1000),
             static_cast<unsigned long long>(lasted_ms % 1000 / 100),
             static_cast<long>(loop.highest_low), loop.game_players,
             loop.game_players == 1 ? "" : "s", loop.resends_served,
             static_cast<unsigned long long>(I_BadChecksumCount()), loop.stranger_datagrams,
             loop.replies_held_back);
}

// Every way out of the loop: the game's line when one ran, the service
// manager told, then the exit handlers (the shutdown notice among them).
[[noreturn]] void EndProcess(ServerState& state, int status) {
    if (state.loop.in_game) {
        uint64_t now = I_Milliseconds();
        std::array<char, 160> summary{};
        FormatGameSummary(summary, state.loop, now);
        Con_Out(0, "Game over: %s\n", summary.data());
        char status_text[176];
        snprintf(status_text, sizeof status_text, "Game over: %s", summary.data());
        ReportGameOver(state, status_text, now);
    }
    ReportStopping(state);
    exit(status);
}

// The handler only records a signal; its line and the exit happen here, on
// the loop's own time, never in the middle of output or a send.
void EndOnSignal(ServerState& state) {
    int signo = PendingSignal();
    if (signo == 0) return;
    char text[80];
    snprintf(text, sizeof text, "signal %d", signo);
    Con_Out(0, "Received signal: %s\n", text);
    EndProcess(state, 1);
}

// Whether the latest datagram came from an address that holds a slot.
bool FromAPlayer(const SlotTable& slots) {
    for (int s = 0; s < kMaxSlots; ++s)
        if (slots[s].state != PS_FREE && IsFromSlot(slots, s)) return true;
    return false;
}

void PrintStatusLine(const SlotTable& slots) {
    char letters[kMaxSlots + 1];
    for (int s = 0; s < kMaxSlots; ++s) letters[s] = SlotLetter(slots[s].state);
    letters[kMaxSlots] = '\0';
    Con_Status("Player states: [%s]\n", letters);
}

}  // namespace

void DispatchPacket(ServerState& state, std::span<uint8_t> buffer, size_t length) {
    // Any datagram that got through the checksum shows its sender is there.
    if (IdleLimitActive(state.settings, state.loop)) NoteHeard(state.slots, I_Milliseconds());
    if (length <= OFS_TYPE) return;  // no type byte
    Con_Out(3, "Received packet:");
    uint8_t type = buffer[OFS_TYPE];
    // Joins before the game and wad requests are the only packets a sender
    // without a slot may send.
    if (!FromAPlayer(state.slots)) {
        bool welcome = (type == PKT_JOIN && !state.loop.in_game) || type == PKT_WAD;
        if (!welcome) ++state.loop.stranger_datagrams;
    } else if (type == PKT_RESEND && state.loop.in_game) {
        ++state.loop.resends_served;
    }
    switch (type) {
        case PKT_JOIN:
            HandleJoin(buffer, length, state.settings, state.slots, state.relay, state.loop.in_game);
            break;
        case PKT_GO:
            HandleGo(buffer, length, state.slots, state.loop);
            break;
        case PKT_CLIENT_TICS:
            HandleClientTics(buffer, length, state.settings, state.slots, state.relay, state.loop);
            break;
        case PKT_RESEND:
            HandleResend(buffer, length, state.settings, state.slots, state.relay, state.loop);
            break;
        case PKT_MISC:
            HandleMisc(buffer, length, state.slots);
            break;
        case PKT_QUIT:
            HandleQuit(buffer, length, state.slots, state.loop);
            break;
        case PKT_WAD:
            HandleWad(buffer, length, state.settings, state.slots);
            break;
        default:
            Con_Out(0, "Unrecognised packet type %d\n", type);
            break;
    }
}

void FinishPass(ServerState& state) {
    bool was_in_game = state.loop.in_game;
    RunPhaseChecks(state.settings, state.slots, state.loop);
    uint64_t now = I_Milliseconds();
    if (!was_in_game && state.loop.in_game) {
        state.loop.game_start_ms = now;
        state.loop.game_players = state.loop.players_in;
    }
    if (IdleLimitActive(state.settings, state.loop)) {
        if (!was_in_game) StartIdleClocks(state.slots, now);
        TimeOutIdlePlayers(state, now);
        if (state.loop.exit_requested) return;  // the last player timed out
    }
    if (state.loop.in_game) RunSendPhase(state.settings, state.slots, state.relay, state.loop);
    uint32_t mask = state.loop.in_game ? 255 : 15;
    if ((state.loop.status_counter & mask) == 0) PrintStatusLine(state.slots);
    ++state.loop.status_counter;
    ReportPass(state, now);
}

void RunLoopPass(ServerState& state) {
    {
        // The receive buffer is kept from pass to pass rather than made anew:
        // handlers build replies in it and read only what was received.
        static std::array<uint8_t, kMaxPacketLength> buffer;
        uint64_t now = I_Milliseconds();
        I_AwaitPacket(WatchdogAwaitMilliseconds(state.service, now, IdleAwaitMilliseconds(state, now)));
        EndOnSignal(state);
        while (size_t n = I_ReceivePacket(buffer)) {
            DispatchPacket(state, buffer, n);
            if (state.loop.exit_requested) EndProcess(state, state.loop.exit_status);
            EndOnSignal(state);
        }
    }
    FinishPass(state);
    if (state.loop.exit_requested) EndProcess(state, state.loop.exit_status);
}

int ServerMain(int argc, char** argv) {
    Con_Init();
    ServerState& state = server;
    ServerSettings& settings = state.settings;
    if (int status = ParseCommandLine(argc, argv, settings); status != 0) return status;
    if (settings.info_only) return 0;  // -h or -V: nothing is opened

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
    OpenServiceStatus(state.service);
    ReportReady(state, I_Milliseconds());

    atexit(SendShutdownNotice);
    for (;;) RunLoopPass(state);
}
