// The readiness handshake: PKT_GO from clients, and the phase checks after
// each drain that open the confirmation window, drop silent players and
// start the game.
#pragma once

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/state.h"

// A client's PKT_GO, at least kGoLength bytes (the dispatch drops shorter).
HandlerOutcome HandleGo(const Datagram& d, ServerState& state);

// A confirmation window lasts kConfirmPasses passes that heard a player,
// but never less than kConfirmMinMs from when it (last) opened: however fast
// one slot sends, the others have about a second to confirm. A window whose
// players talk at a client's usual pace takes longer than that anyway and
// runs out on its hundredth pass.
inline constexpr int kConfirmPasses = 100;
inline constexpr uint64_t kConfirmMinMs = 1000;

// (Re)opens the window at `now_ms` with all its passes ahead.
void OpenWindow(LoopState& loop, uint64_t now_ms);

// Counts one pass that heard a player against the open window. Returns
// whether the window has run out with it: on its last pass, unless that
// comes before kConfirmMinMs; then it waits at one pass left for the first
// counted pass from then on.
bool CountWindowPass(LoopState& loop, uint64_t now_ms);

// Game start, countdown, readiness, in that order. The countdown and the
// readiness check run only on a pass that handled a datagram from a joined
// slot (loop.heard_player). `now_ms` is read for them only then.
void RunPhaseChecks(const ServerSettings& settings, SlotTable& slots, LoopState& loop,
                    uint64_t now_ms);
