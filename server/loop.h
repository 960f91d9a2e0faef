// Start-up and the main loop: wait, drain, dispatch, then the per-pass
// checks. Everything runs on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "console/limits.h"
#include "net/protocol.h"
#include "server/budget.h"
#include "server/relay.h"
#include "server/service.h"
#include "server/slots.h"
#include "settings/settings.h"

// Values that live as long as the loop.
struct LoopState {
    bool in_game = false;         // set once when the game begins
    int players_in = 0;           // confirmed in the window; then players still in
    int confirm_countdown = 0;    // passes left in the confirmation window
    int32_t highest_low = 0;      // highest lowest-tic seen (send phase)
    uint32_t status_counter = 0;  // passes, for the periodic status line
    bool exit_requested = false;  // a handler has asked the process to end
    int exit_status = 0;
    // For the "Game over:" line.
    uint64_t game_start_ms = 0;       // when the game began
    int game_players = 0;             // players the game began with
    uint32_t resends_served = 0;      // resend requests taken from players
    uint32_t stranger_datagrams = 0;  // dropped: from an address that holds no slot
    // This pass handled a datagram from a joined slot's own address. Only
    // such passes run the confirmation window down and count for the status
    // line, so strangers' traffic cannot drive either.
    bool heard_player = false;
    uint64_t answers_held_back = 0;  // over the reply budget, whole run
};

// Lines any sender can cause at will, each kind rate-limited on its own.
struct ChattyLines {
    LineLimit unrecognised;  // unknown packet types
    LineLimit wad_request;   // wad requests and the URLs sent
    LineLimit join_again;    // joins repeated by a slot holder
};

// The whole of the server's state, owned by ServerMain for the life of the
// loop and handed to whatever touches it.
struct ServerState {
    ServerSettings settings;
    SlotTable slots;
    RelayTable relay;
    LoopState loop;
    ServiceStatus service;
    ReplyBudget budget;
    ChattyLines lines;
    // Kept from pass to pass rather than made anew: handlers build replies
    // in it and read only what was received.
    std::array<uint8_t, kMaxPacketLength> receive_buffer;
};

// What the loop does after a pass: go on, or end the process with `status`.
struct PassOutcome {
    bool end = false;
    int status = 0;
};

// The loop waits at most this long for a datagram (less during the game
// when an idle limit is set).
inline constexpr uint32_t kAwaitMilliseconds = 120000;

// Pause between the two sends of a repeated packet.
inline constexpr uint32_t kRepeatPauseMicroseconds = 10000;

// Hands one received packet to its handler by its type byte. With an idle
// limit, during the game, its arrival first counts as hearing its sender.
void DispatchPacket(ServerState& state, std::span<uint8_t> buffer, size_t length);

// What follows the drain: phase checks, idle players timed out (with -T),
// the send phase, the status line. Sets loop.exit_requested when the last
// player has timed out.
void FinishPass(ServerState& state);

// How long a pass may wait for a datagram: until a player could
// become idle (with -T), or a report of what was held back falls due, and
// never longer than kAwaitMilliseconds; kAwaitNoDeadline when nothing
// would happen at the end of the wait but another wait.
uint32_t LoopAwaitMilliseconds(const ServerState& state);

// One pass of the loop: wait for datagrams, drain and dispatch them, then
// FinishPass. Ends the loop when a handler or the time-outs ask for it, or a
// signal has come: then the game's line and the service manager's last
// messages are out, and only the shutdown notice is left to send.
[[nodiscard]] PassOutcome RunLoopPass(ServerState& state);

// Tells every joined client the server is going down (PKT_SHUTDOWN).
void SendShutdownNotice(const SlotTable& slots);

// The process entry: start-up, loop passes until one ends the loop, the
// shutdown notice; returns the exit status.
int ServerMain(int argc, char** argv);
