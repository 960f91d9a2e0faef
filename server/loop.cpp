#include "server/loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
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

}  // namespace

void DispatchPacket(ServerState& state, std::span<uint8_t> buffer, size_t length) {
    // Any datagram that got through the checksum shows its sender is there.
    if (IdleLimitActive(state.settings, state.loop)) NoteHeard(state.slots, I_Milliseconds());
    if (length <= OFS_TYPE) return;  // no type byte
    Con_Out(3, "Received packet:");
    uint8_t type = buffer[OFS_TYPE];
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
    if (IdleLimitActive(state.settings, state.loop)) {
        uint64_t now = I_Milliseconds();
        if (!was_in_game) StartIdleClocks(state.slots, now);
        TimeOutIdlePlayers(state, now);
        if (state.loop.exit_requested) return;  // the last player timed out
    }
    if (state.loop.in_game) {
        // Every player's tic packet goes out in one system call.
        I_HoldSends();
        RunSendPhase(state.settings, state.slots, state.relay, state.loop);
        I_FlushSends();
    }
    uint32_t mask = state.loop.in_game ? 255 : 15;
    if ((state.loop.status_counter & mask) == 0) PrintStatusLine(state.slots);
    ++state.loop.status_counter;
}

void RunLoopPass(ServerState& state) {
    {
        // The receive buffer is kept from pass to pass rather than made anew:
        // handlers build replies in it and read only what was received.
        static std::array<uint8_t, kMaxPacketLength> buffer;
        // Without an idle limit the wait is always the same: no clock read.
        I_AwaitPacket(IdleLimitActive(state.settings, state.loop)
                          ? IdleAwaitMilliseconds(state, I_Milliseconds())
                          : kAwaitMilliseconds);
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
    std::array<char, kIPAddressTextLength> local{};
    if (settings.bind_address) FormatIPAddress(*settings.bind_address, local);
    if (!I_InitSockets(settings.port, settings.bind_address.value_or(IPv4Peer(0, 0)))) {
        if (!settings.bind_address)
            I_Fatal("I_InitSockets: failed to open UDP port %d\n", settings.port);
        int error = errno;
        I_Fatal("I_InitSockets: failed to open UDP port %d at %s: %s\n", settings.port,
                local.data(), strerror(error));
    }
    // The handler only records the signal and wakes the wait, so it can go in
    // before the banner: a signal from then on always ends the process through
    // the loop, with its message and the shutdown notice.
    InstallSignalHandlers(I_ReachableAddress());
    if (settings.bind_address)
        Con_Out(0, "Listening on port %d at %s, waiting for %d players\n", settings.port,
                local.data(), settings.player_count);
    else
        Con_Out(0, "Listening on port %d, waiting for %d players\n", settings.port,
                settings.player_count);

    ResetSlots(state.slots);
    for (const WadEntry& wad : settings.wads)
        Con_Out(0, "Wad %s (%s)\n", wad.name.c_str(), wad.url ? wad.url->c_str() : "");

    atexit(SendShutdownNotice);
    for (;;) RunLoopPass(state);
}
