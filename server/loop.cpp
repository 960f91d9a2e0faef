#include "server/loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <array>
#include <span>

#include "net/clock.h"
#include "net/drops.h"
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

// What a finished game did, for its "Game over:" line and the service status.
void FormatGameSummary(std::span<char> out, const LoopState& loop, uint64_t now) {
    uint64_t lasted_ms = now - loop.game_start_ms;
    snprintf(out.data(), out.size(),
             "%llu.%llu s, %ld tics, %d player%s, %u resends served; datagrams dropped: "
             "%llu bad checksum, %u from strangers, %llu held back",
             static_cast<unsigned long long>(lasted_ms / 1000),
             static_cast<unsigned long long>(lasted_ms % 1000 / 100),
             static_cast<long>(loop.highest_low), loop.game_players,
             loop.game_players == 1 ? "" : "s", loop.resends_served,
             static_cast<unsigned long long>(I_BadChecksumCount()), loop.stranger_datagrams,
             static_cast<unsigned long long>(loop.answers_held_back));
}

// Every way out of the loop: the game's line when one ran, then the service
// manager told. The shutdown notice follows in ServerMain.
PassOutcome EndLoop(ServerState& state, int status) {
    if (state.loop.in_game) {
        uint64_t now = I_Milliseconds();
        std::array<char, 256> summary{};
        FormatGameSummary(summary, state.loop, now);
        Con_Out(0, "Game over: %s\n", summary.data());
        char status_text[272];
        snprintf(status_text, sizeof status_text, "Game over: %s", summary.data());
        ReportGameOver(state, status_text, now);
    }
    ReportStopping(state);
    return {true, status};
}

// The handler only records a signal; its line and the end happen here, on
// the loop's own time, never in the middle of output or a send.
bool SignalPending() { return PendingSignal() != 0; }

PassOutcome EndOnSignal(ServerState& state) {
    char text[80];
    snprintf(text, sizeof text, "signal %d", PendingSignal());
    Con_Out(0, "Received signal: %s\n", text);
    return EndLoop(state, 1);
}

void PrintStatusLine(const SlotTable& slots) {
    char letters[kMaxSlots + 1];
    for (int s = 0; s < kMaxSlots; ++s) letters[s] = SlotLetter(slots[s].state);
    letters[kMaxSlots] = '\0';
    Con_Status("Player states: [%s]\n", letters);
}

void HandlePacket(ServerState& state, std::span<uint8_t> buffer, size_t length, uint64_t now,
                  bool from_player);

}  // namespace

namespace {

// Whether the handling of a datagram reads the time: the idle limit's note of
// its sender, and every type but the game's own traffic (its handlers and
// their drops keep no time).
bool DispatchTimed(const ServerState& state, std::span<const uint8_t> buffer, size_t length) {
    if (IdleLimitSet(state.settings)) return true;
    if (length <= OFS_TYPE) return false;
    uint8_t type = buffer[OFS_TYPE];
    return type != PKT_CLIENT_TICS && type != PKT_GO && type != PKT_MISC && type != PKT_QUIT;
}

}  // namespace

void DispatchPacket(ServerState& state, std::span<uint8_t> buffer, size_t length) {
    uint64_t now = DispatchTimed(state, buffer, length) ? I_Milliseconds() : 0;
    bool from_player = IsFromJoinedSlot(state.slots);
    // Any datagram that got through the checksum shows its sender is there.
    if (IdleLimitSet(state.settings)) NoteHeard(state.slots, now);
    HandlePacket(state, buffer, length, now, from_player);
    // Before it was handled (a pull-out frees the slot) or after (a join
    // takes one).
    if (from_player || IsFromJoinedSlot(state.slots)) state.loop.heard_player = true;
}

namespace {

// `from_player`: the datagram came from a joined slot's address, as found
// before it was handled.
void HandlePacket(ServerState& state, std::span<uint8_t> buffer, size_t length, uint64_t now,
                  bool from_player) {
    if (length <= OFS_TYPE) {
        TraceLastDrop(kUntypedDatagram, "too short (%zu bytes, needs %zu)", length, OFS_TYPE + 1);
        return;
    }
    if (Con_Shows(3)) Con_Out(3, "Received packet:");
    uint8_t type = buffer[OFS_TYPE];
    // Joins before the game and wad requests are the only packets a sender
    // without a slot may send.
    if (!from_player) {
        bool welcome = (type == PKT_JOIN && !state.loop.in_game) || type == PKT_WAD;
        if (!welcome) ++state.loop.stranger_datagrams;
    }
    // Every handler may read its type's fixed fields unchecked.
    if (length < MinPacketLength(type)) {
        TraceLastDrop(type, "too short (%zu bytes, needs %zu)", length, MinPacketLength(type));
        return;
    }
    switch (type) {
        case PKT_JOIN:
            HandleJoin(buffer, length, state.settings, state.slots, state.relay, state.loop,
                       state.budget, state.lines.join_again, now);
            break;
        case PKT_GO: HandleGo(buffer, state.slots, state.loop); break;
        case PKT_CLIENT_TICS:
            HandleClientTics(buffer, length, state.settings, state.slots, state.relay, state.loop);
            break;
        case PKT_RESEND:
            switch (
                HandleResend(buffer, state.settings, state.slots, state.relay, state.loop, now)) {
                case ResendOutcome::kServed:
                    if (state.loop.in_game) ++state.loop.resends_served;
                    break;
                case ResendOutcome::kHeldBack: ++state.loop.answers_held_back; break;
                case ResendOutcome::kIgnored: break;
            }
            break;
        case PKT_MISC: HandleMisc(buffer, length, state.slots); break;
        case PKT_QUIT: HandleQuit(buffer, length, state.slots, state.loop); break;
        case PKT_WAD:
            HandleWad(buffer, length, state.settings, state.slots, state.loop, state.budget,
                      state.lines.wad_request, now);
            break;
        default:
            if (Con_LineAllowed(state.lines.unrecognised, 0, now))
                Con_Out(0, "Unrecognised packet type %d\n", type);
            TraceLastDrop(type, "not a type the server takes");
            break;
    }
}

// When the earliest report of lines or answers held back falls due;
// UINT64_MAX when nothing is held back.
uint64_t NextReportDue(const ServerState& state) {
    return std::min({Con_ReportDue(state.lines.unrecognised),
                     Con_ReportDue(state.lines.wad_request), Con_ReportDue(state.lines.join_again),
                     HeldBackReportDue(state.budget)});
}

// Whether a pass needs the clock for the service manager (status and pings).
bool ServiceTimed(const ServerState& state) { return I_NotifyActive(state.service.channel); }

// The reports of lines and answers held back whose interval has ended.
void ReportWhatWasHeldBack(ServerState& state, uint64_t now) {
    Con_ReportSuppressed(state.lines.unrecognised, now);
    Con_ReportSuppressed(state.lines.wad_request, now);
    Con_ReportSuppressed(state.lines.join_again, now);
    ReportHeldBack(state.budget, now);
}

// Whether a pass that received nothing would still do something: the first
// pass prints the status line whoever it heard, and during the game the
// send phase prints its line from -v -v and sends what an earlier pass
// could not yet.
bool EmptyPassActs(const ServerState& state) {
    if (state.loop.status_counter == 0) return true;
    return state.loop.in_game && (Con_Shows(2) || !AllTicsSent(state.slots, state.relay));
}

}  // namespace

// Without an idle limit and with nothing held back the wait is always the
// same, and the clock is not read; when a pass with nothing received would
// do nothing, the wait has no deadline at all.
uint32_t LoopAwaitMilliseconds(const ServerState& state) {
    uint64_t due = NextReportDue(state);
    if (!IdleLimitSet(state.settings) && due == UINT64_MAX && !ServiceTimed(state))
        return EmptyPassActs(state) ? kAwaitMilliseconds : kAwaitNoDeadline;
    uint64_t now = I_Milliseconds();
    uint64_t wait = IdleAwaitMilliseconds(state, now);
    if (due != UINT64_MAX) wait = std::min(wait, due > now ? due - now : 0);
    // A watchdog ping is due within a quarter of its period.
    return WatchdogAwaitMilliseconds(state.service, now, static_cast<uint32_t>(wait));
}

void FinishPass(ServerState& state) {
    bool was_in_game = state.loop.in_game;
    RunPhaseChecks(state.settings, state.slots, state.loop);
    // The clock is read only when something in this pass needs it.
    bool timed =
        IdleLimitSet(state.settings) || NextReportDue(state) != UINT64_MAX || ServiceTimed(state);
    uint64_t now = timed ? I_Milliseconds() : 0;
    if (!was_in_game && state.loop.in_game) {
        // For the "Game over:" line.
        state.loop.game_start_ms = timed ? now : I_Milliseconds();
        state.loop.game_players = state.loop.players_in;
    }
    if (IdleLimitSet(state.settings)) {
        if (!was_in_game && state.loop.in_game) StartIdleClocks(state.slots, now);
        TimeOutIdlePlayers(state, now);
        if (state.loop.exit_requested) return;  // the last player timed out
    }
    if (state.loop.in_game) {
        // Every player's tic packet goes out in one system call.
        I_HoldSends();
        RunSendPhase(state.settings, state.slots, state.relay, state.loop);
        I_FlushSends();
    }
    // The first pass always counts; after it only passes that heard a
    // player, so a flood of strangers' datagrams cannot drive the line.
    if (state.loop.status_counter == 0 || state.loop.heard_player) {
        uint32_t mask = state.loop.in_game ? 255 : 15;
        if ((state.loop.status_counter & mask) == 0) PrintStatusLine(state.slots);
        ++state.loop.status_counter;
    }
    state.loop.heard_player = false;
    if (timed) ReportWhatWasHeldBack(state, now);
    if (timed) ReportPass(state, now);
}

PassOutcome RunLoopPass(ServerState& state) {
    std::span<uint8_t> buffer(state.receive_buffer);
    I_AwaitPacket(LoopAwaitMilliseconds(state));
    if (SignalPending()) return EndOnSignal(state);
    while (size_t n = I_ReceivePacket(buffer)) {
        DispatchPacket(state, buffer, n);
        if (state.loop.exit_requested) return EndLoop(state, state.loop.exit_status);
        if (SignalPending()) return EndOnSignal(state);
    }
    FinishPass(state);
    if (state.loop.exit_requested) return EndLoop(state, state.loop.exit_status);
    return {};
}

void SendShutdownNotice(const SlotTable& slots) {
    std::array<uint8_t, kHeaderLength> packet{};
    PutHeader(packet, PKT_SHUTDOWN, 0);
    BroadcastPacket(slots, packet);
}

int ServerMain(int argc, char** argv) {
    Con_Init();
    ServerState state;
    ServerSettings& settings = state.settings;
    if (int status = ParseCommandLine(argc, argv, settings); status != 0) return status;
    if (settings.info_only) return 0;  // -h or -V: nothing is opened

    settings.setup.opt_t = static_cast<uint8_t>(settings.t_value);
    settings.setup.extra_tics = static_cast<uint8_t>(settings.extra_tics);
    // time() with nothing to write through fails only where time_t cannot
    // hold the date, which a 64-bit one always can.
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
    OpenServiceStatus(state.service);
    ReportReady(state, I_Milliseconds());

    PassOutcome outcome;
    while (!outcome.end) outcome = RunLoopPass(state);
    SendShutdownNotice(state.slots);
    return outcome.status;
}
