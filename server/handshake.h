// The readiness handshake: PKT_GO from clients, and the phase checks after
// each drain that open the confirmation window, drop silent players and
// start the game.
#pragma once

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/state.h"

// A client's PKT_GO, at least kGoLength bytes (the dispatch drops shorter).
HandlerOutcome HandleGo(const Datagram& d, ServerState& state);

// Game start, countdown, readiness, in that order. The countdown and the
// readiness check run only on a pass that handled a datagram from a joined
// slot (loop.heard_player).
void RunPhaseChecks(const ServerSettings& settings, SlotTable& slots, LoopState& loop);
