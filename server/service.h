// What the server tells a service manager that started it (only when
// NOTIFY_SOCKET is set): READY=1 once the port is open and the banner is
// out, a short STATUS= with the machine-readable X_LUMDRA_STATE= and
// X_LUMDRA_PLAYERS= on every change an operator cares about (during the
// game at most about once a second), WATCHDOG=1 while the loop turns when a
// watchdog is asked for, and STOPPING=1 on the way out. Also the game's
// "Game over:" line, which in the journal carries its counts as fields.
#pragma once

#include <array>
#include <cstdint>

#include "net/notify.h"

struct ServerState;

// The service manager's side of the loop's state.
struct ServiceStatus {
    NotifyChannel channel;
    uint64_t ping_step_ms = 0;            // a quarter of the watchdog period; 0: no watchdog
    uint64_t last_ping_ms = 0;            // when WATCHDOG=1 last went out
    uint64_t last_status_ms = 0;          // when the last STATUS= went out
    std::array<char, 320> last_status{};  // the last status message sent
    // The game's lowest tic as last seen, and when it last moved on: a game
    // whose tic stands still this long says whom it waits for.
    int32_t watched_tic = -1;
    uint64_t tic_moved_ms = 0;
};

// A status message in game changes at most this often.
inline constexpr uint64_t kInGameStatusMilliseconds = 1000;

// A game whose tic has not moved for this long is stalled: its status
// names the player it waits for.
inline constexpr uint64_t kStalledMilliseconds = 3000;

// The journal entry of the "Game over:" line (MESSAGE_ID=), so programs
// can find every game an instance served.
inline constexpr const char kGameOverMessageId[] = "09a473f771b046b2910c50499d53a4d6";

// Opens the channel from the environment; nothing when NOTIFY_SOCKET is unset.
void OpenServiceStatus(ServiceStatus& service);

// READY=1 with the first status.
void ReportReady(ServerState& state, uint64_t now);

// The status when it has changed (at most about once a second in the
// game), and the watchdog ping when it is due. Called once a pass.
void ReportPass(ServerState& state, uint64_t now);

// How long the loop may wait at `now` before the next watchdog ping or
// status is due: `wait`, or less when a watchdog is set, or when a manager
// listens during the game (so a stalled game's status keeps its time).
uint32_t ServiceAwaitMilliseconds(const ServerState& state, uint64_t now, uint32_t wait);

// The game has ended: the "Game over:" line with `summary` (in the journal
// with LUMDRA_* fields holding its counts), then the "over" status.
void ReportGameOver(ServerState& state, const char* summary, uint64_t now);

// STOPPING=1.
void ReportStopping(ServerState& state);
