// Start-up and the main loop: wait, drain, dispatch, then the per-pass
// checks. Everything runs on one thread.
#pragma once

#include <cstdint>

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/state.h"

// What the loop does after a pass: go on, or end the process with `status`.
struct PassOutcome {
    bool end = false;
    int status = 0;
};

// Hands one received packet to its handler by its type byte. With an idle
// limit, during the game, its arrival first counts as hearing its sender.
void DispatchPacket(ServerState& state, std::span<uint8_t> buffer, size_t length);

// What follows the drain: phase checks, idle players timed out (with -T),
// the send phase, the status line. Sets loop.exit_requested when the last
// player has timed out.
void FinishPass(ServerState& state);

// How long a pass may wait for a datagram: until a player could
// become idle (with -T), or a report of what was held back falls due, and
// never longer than kAwaitMilliseconds.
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
