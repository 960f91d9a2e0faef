// Start-up and the main loop: wait, drain, dispatch, then the per-pass
// checks. Everything runs on one thread.
#pragma once

#include <cstdint>

#include "net/datagram.h"
#include "net/drops.h"
#include "server/outcome.h"
#include "server/state.h"

// What the loop does after a pass: go on, or end the process with `status`.
struct PassOutcome {
    bool end = false;
    int status = 0;
};

// Takes the next datagram of the drain into the state's receive buffer and
// describes it in `d`: its bytes, its sender as the transport found it, and
// the time (read only when its handling keeps time: an idle limit, or any
// type but PKT_CLIENT_TICS, PKT_GO, PKT_MISC and PKT_QUIT). Returns false
// when the drain is over.
bool ReceiveDatagram(ServerState& state, Datagram& d);

// Hands one datagram to its handler by its type byte (after the length
// check of its row in kPacketTypes), then counts what the handler did
// (CountDatagram). With an idle limit its arrival first counts as hearing
// every slot on its channel. Returns the handler's outcome.
HandlerOutcome DispatchPacket(ServerState& state, const Datagram& d);

// The one place where datagrams are counted, by these rules:
// - the pass heard a player when the datagram came from the address of a
//   slot that was not free as it arrived, whatever it asked (a join from an
//   address that held no slot then, new or a former holder's, does not);
// - held back: every answer the reply budget kept back, and every PKT_RESEND
//   the resend bound kept back during the game;
// - resends served: every PKT_RESEND honoured during the game. Before the
//   game no tic has been sent, so a resend request asks for nothing to be
//   sent again and counts as neither;
// - from strangers: every datagram with a type byte that was dropped, came
//   from an address that held no slot, and is not of a type anyone may send
//   then (a join before the game, a wad request): a relayed quit for a free
//   slot from its last address is not dropped, so it does not count.
// Every counter covers the whole run, from start-up.
// `type` is the datagram's type byte as it arrived (kUntypedDatagram when it
// had none), `from_player` whether its address held a slot then.
void CountDatagram(LoopState& loop, int type, bool from_player, const HandlerOutcome& outcome);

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

// The exit status of a start-up that failed (255 as the process's status).
inline constexpr int kStartupFailed = -1;

// The process entry: start-up, loop passes until one ends the loop, the
// shutdown notice; returns the exit status. The one place start-up failures
// are told and turned into a status: nothing below it exits.
int ServerMain(int argc, char** argv);
