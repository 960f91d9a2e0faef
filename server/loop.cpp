#include "server/loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/random.h>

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
#include "server/recording.h"
#include "server/relay.h"
#include "server/signals.h"
#include "server/wad.h"
#include "settings/cmdline.h"

namespace {

void ReportWhatWasHeldBack(ServerState& state, uint64_t now);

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

// A join answered just before the end still gets its second setup, at its
// time: the pause is at most one repeat's.
void SendPendingRepeats(ServerState& state) {
    SetupRepeats& repeats = state.setup_repeats;
    for (int tries = 0; repeats.count > 0 && tries <= kMaxSetupRepeats; ++tries) {
        uint64_t now = I_Milliseconds();
        uint64_t due = NextSetupRepeatDue(repeats);
        if (due > now) I_SleepMicroseconds(static_cast<uint32_t>(due - now) * 1000);
        SendDueSetupRepeats(repeats, state.settings, state.slots, state.receive_buffer,
                            std::max(now, due));
    }
}

// Every way out of the loop: a pending second setup sent, the game's line
// when one ran, then the service manager told. The shutdown notice follows
// in ServerMain.
PassOutcome EndLoop(ServerState& state, int status) {
    SendPendingRepeats(state);
    // Whatever is still counted for a report is told now, due or not.
    ReportWhatWasHeldBack(state, UINT64_MAX);
    if (state.loop.in_game) {
        uint64_t now = I_Milliseconds();
        std::array<char, 256> summary{};
        FormatGameSummary(summary, state.loop, now);
        ReportGameOver(state, summary.data(), now);
        EndGameRecord(state, summary.data(), now);
    } else if (Recording(state.record)) {
        EndGameRecord(state, "", I_Milliseconds());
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

// The reply budget's salt: random where the system gives it, the clock
// otherwise.
uint64_t BudgetSalt() {
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
        salt = static_cast<uint64_t>(time(nullptr)) ^ I_Milliseconds();
    return salt;
}

// Before the game a scheduled line is printed only when its letters differ
// from the last one's, so a player that only talks fast cannot drive it;
// during the game every scheduled line is printed.
void PrintStatusLine(const SlotTable& slots, LoopState& loop) {
    char letters[kMaxSlots + 1];
    for (int s = 0; s < kMaxSlots; ++s) letters[s] = SlotLetter(slots[s].state);
    letters[kMaxSlots] = '\0';
    if (!loop.in_game && std::equal(loop.status_shown.begin(), loop.status_shown.end(), letters))
        return;
    std::copy_n(letters, kMaxSlots, loop.status_shown.begin());
    Con_Status("Player states: [%s]\n", letters);
}

HandlerOutcome HandlePacket(ServerState& state, const Datagram& d);

}  // namespace

namespace {

// Whether the handling of a datagram reads the time: the idle limit's note of
// its sender, the record's events (each carries its time), and every type
// but the game's own traffic (its handlers and their drops keep no time).
bool DispatchTimed(const ServerState& state, const Datagram& d) {
    if (IdleLimitSet(state.settings) || Recording(state.record)) return true;
    if (d.length <= OFS_TYPE) return false;
    uint8_t type = d.buffer[OFS_TYPE];
    return type != PKT_CLIENT_TICS && type != PKT_GO && type != PKT_MISC && type != PKT_QUIT;
}

}  // namespace

bool ReceiveDatagram(ServerState& state, Datagram& d) {
    d.buffer = std::span<uint8_t>(state.receive_buffer);
    d.length = I_ReceivePacket(d.buffer, d.sender);
    if (d.length == 0) return false;
    d.now_ms = DispatchTimed(state, d) ? I_Milliseconds() : 0;
    return true;
}

HandlerOutcome DispatchPacket(ServerState& state, const Datagram& d) {
    // The slot the sender holds as the datagram arrives, found once.
    int held = SlotOnChannel(state.slots, d.sender.channel);
    bool from_player = held != -1;
    // Taken before the handler runs: handlers build replies in the buffer.
    int type = d.length > OFS_TYPE ? d.buffer[OFS_TYPE] : kUntypedDatagram;
    // Any datagram that got through the checksum shows its sender is there.
    if (IdleLimitSet(state.settings)) NoteHeard(state.slots, d.sender.channel, d.now_ms);
    // What a slot's address sends earns what it may be sent again.
    if (from_player) EarnSlotBytes(state.relay[held].sent_back, d.length);
    SlotSnapshot before = TakeSlotSnapshot(state);
    HandlerOutcome outcome = HandlePacket(state, d);
    CountDatagram(state.loop, type, from_player, outcome);
    // The record takes what the count takes: the datagram's type as it
    // arrived and what its handler did.
    RecordDatagram(state, before, d, type, outcome);
    return outcome;
}

void CountDatagram(LoopState& loop, int type, bool from_player, const HandlerOutcome& outcome) {
    if (from_player) loop.heard_player = true;
    if (type == kUntypedDatagram) return;  // dropped before any rule applies
    // Before the game no tic has been sent, so a resend request asks for
    // nothing to be sent again: it is neither served nor held back.
    bool resend = type == PKT_RESEND;
    switch (outcome.action) {
        case Action::kHeldBack:
            if (!resend || loop.in_game) ++loop.answers_held_back;
            break;
        case Action::kAnswered:
            if (resend && loop.in_game) ++loop.resends_served;
            break;
        case Action::kDropped:
            if (!from_player && !StrangerMaySend(static_cast<uint8_t>(type), loop.in_game))
                ++loop.stranger_datagrams;
            break;
        case Action::kTaken:
        case Action::kRelayed: break;
    }
}

namespace {

HandlerOutcome HandlePacket(ServerState& state, const Datagram& d) {
    if (d.length <= OFS_TYPE) {
        TraceDrop(d.sender.address, kUntypedDatagram, "too short (%zu bytes, needs %zu)", d.length,
                  OFS_TYPE + 1);
        return Dropped(Drop::kUntyped);
    }
    if (Con_Shows(3)) Con_Out(3, "Received packet:");
    uint8_t type = d.buffer[OFS_TYPE];
    // Every handler may read its type's fixed fields unchecked.
    if (d.length < MinPacketLength(type)) {
        TraceDrop(d.sender.address, type, "too short (%zu bytes, needs %zu)", d.length,
                  MinPacketLength(type));
        return Dropped(Drop::kTooShort);
    }
    switch (type) {
        case PKT_JOIN: return HandleJoin(d, state);
        case PKT_GO: return HandleGo(d, state);
        case PKT_CLIENT_TICS:
            return HandleClientTics(d, state.settings, state.slots, state.relay, state.loop);
        case PKT_RESEND:
            return HandleResend(d, state.settings, state.slots, state.relay, state.loop);
        case PKT_MISC: return HandleMisc(d, state);
        case PKT_QUIT: return HandleQuit(d, state);
        case PKT_WAD: return HandleWad(d, state);
        default:
            if (Con_LineAllowed(state.lines.unrecognised, 0, d.now_ms))
                Con_Out(0, "Unrecognised packet type %d\n", type);
            TraceDrop(d.sender.address, type, "not a type the server takes");
            return Dropped(Drop::kUnknownType);
    }
}

// When the earliest report of lines or answers held back falls due;
// UINT64_MAX when nothing is held back.
uint64_t NextReportDue(const ServerState& state) {
    return std::min({RecordDueAt(state.record), Con_ReportDue(state.lines.unrecognised),
                     Con_ReportDue(state.lines.wad_request), Con_ReportDue(state.lines.join_again),
                     HeldBackReportDue(state.budget)});
}

// Sends the second setups due by now; reads the clock only when one waits.
void SendDueRepeats(ServerState& state) {
    if (state.setup_repeats.count == 0) return;
    SendDueSetupRepeats(state.setup_repeats, state.settings, state.slots, state.receive_buffer,
                        I_Milliseconds());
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
    uint64_t due = std::min(NextReportDue(state), NextSetupRepeatDue(state.setup_repeats));
    if (!IdleLimitSet(state.settings) && due == UINT64_MAX && !ServiceTimed(state))
        return EmptyPassActs(state) ? kAwaitMilliseconds : kAwaitNoDeadline;
    uint64_t now = I_Milliseconds();
    uint64_t wait = IdleAwaitMilliseconds(state, now);
    if (due != UINT64_MAX) wait = std::min(wait, due > now ? due - now : 0);
    // A watchdog ping is due within a quarter of its period.
    return ServiceAwaitMilliseconds(state, now, static_cast<uint32_t>(wait));
}

void FinishPass(ServerState& state) {
    SendDueRepeats(state);
    bool was_in_game = state.loop.in_game;
    SlotSnapshot before = TakeSlotSnapshot(state);
    // The clock is read only when something in this pass needs it: before
    // the game (and while a window left open at its start runs down), the
    // confirmation window on a pass that heard a player.
    bool window_timed =
        state.loop.heard_player && (!state.loop.in_game || state.loop.confirm_countdown > 0);
    RunPhaseChecks(state.settings, state.slots, state.loop, window_timed ? I_Milliseconds() : 0);
    // The clock is read only when something in this pass needs it.
    bool timed = IdleLimitSet(state.settings) || NextReportDue(state) != UINT64_MAX ||
                 ServiceTimed(state) || Recording(state.record);
    uint64_t now = timed ? I_Milliseconds() : 0;
    RecordPhaseChecks(state, before, now);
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
        RunSendPhase(state.settings, state.slots, state.relay, state.loop, state.record, now);
        I_FlushSends();
    }
    // The first pass always counts; after it only passes that heard a
    // player, so a flood of strangers' datagrams cannot drive the line.
    if (state.loop.status_counter == 0 || state.loop.heard_player) {
        uint32_t mask = state.loop.in_game ? 255 : 15;
        if ((state.loop.status_counter & mask) == 0) PrintStatusLine(state.slots, state.loop);
        ++state.loop.status_counter;
    }
    state.loop.heard_player = false;
    if (timed) ReportWhatWasHeldBack(state, now);
    if (timed) ReportPass(state, now);
    RecordPass(state.record, now);
}

PassOutcome RunLoopPass(ServerState& state) {
    I_AwaitPacket(LoopAwaitMilliseconds(state));
    if (SignalPending()) return EndOnSignal(state);
    for (Datagram d; ReceiveDatagram(state, d);) {
        DispatchPacket(state, d);
        // A long drain does not hold back a second setup that has come due.
        SendDueRepeats(state);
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
    Con_SetVerbosity(settings.verbosity);

    settings.setup.opt_t = static_cast<uint8_t>(settings.t_value);
    settings.setup.extra_tics = static_cast<uint8_t>(settings.extra_tics);
    // time() with nothing to write through fails only where time_t cannot
    // hold the date, which a 64-bit one always can.
    int64_t start_time = static_cast<int64_t>(time(nullptr));
    PutStartTimeStamp(settings.setup, start_time);

    // Every start-up step below reports a failure by its result (and errno);
    // the message and the status are given here, and nothing below exits.
    if (!I_StartNetwork()) {
        Con_Err("I_StartNetwork: cannot register the exit handler\n");
        return kStartupFailed;
    }
    std::array<char, kIPAddressTextLength> local{};
    if (settings.bind_address) FormatIPAddress(*settings.bind_address, local);
    if (!I_InitSockets(settings.port, settings.bind_address.value_or(IPv4Peer(0, 0)))) {
        int error = errno;
        if (!settings.bind_address)
            Con_Err("I_InitSockets: failed to open UDP port %d\n", settings.port);
        else
            Con_Err("I_InitSockets: failed to open UDP port %d at %s: %s\n", settings.port,
                    local.data(), strerror(error));
        return kStartupFailed;
    }
    // The handler only records the signal and wakes the wait, so it can go in
    // before the banner: a signal from then on always ends the process through
    // the loop, with its message and the shutdown notice.
    int failed_signal = 0;
    if (!InstallSignalHandlers(I_ReachableAddress(), failed_signal)) {
        int error = errno;
        if (failed_signal == 0)
            Con_Err("InstallSignalHandlers: cannot open a socket to wake the loop: %s\n",
                    strerror(error));
        else
            Con_Err("InstallSignalHandlers: cannot catch signal %d: %s\n", failed_signal,
                    strerror(error));
        return kStartupFailed;
    }
    if (settings.bind_address)
        Con_Out(0, "Listening on port %d at %s, waiting for %d players\n", settings.port,
                local.data(), settings.player_count);
    else
        Con_Out(0, "Listening on port %d, waiting for %d players\n", settings.port,
                settings.player_count);

    // Most systems cap the buffer below what a flood needs; the line is for
    // whoever traces drops, not part of the usual log.
    if (size_t got = I_ReceiveBufferBytes(); got != 0 && got < kWantedReceiveBuffer)
        Con_Out(kDropVerbosity,
                "Receive buffer of %zu KiB, less than the %zu KiB asked for (the system's "
                "limit, net.core.rmem_max)\n",
                got / 1024, kWantedReceiveBuffer / 1024);

    ResetSlots(state.slots);
    SeedReplyBudget(state.budget, BudgetSalt());
    for (const WadEntry& wad : settings.wads)
        Con_Out(0, "Wad %s (%s)\n", wad.name.c_str(), wad.url ? wad.url->c_str() : "");
    OpenGameRecord(state, start_time);
    OpenServiceStatus(state.service);
    ReportReady(state, I_Milliseconds());

    PassOutcome outcome;
    while (!outcome.end) outcome = RunLoopPass(state);
    SendShutdownNotice(state.slots);
    CloseRecord(state.record);
    return outcome.status;
}
