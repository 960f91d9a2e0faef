// The tic relay: per-slot command history and counters, the PKT_CLIENT_TICS
// and PKT_RESEND handlers, and the send phase that runs after each drain.
//
// History. Each slot keeps the commands of its last kHistoryLength tics;
// tic t lives in entry t % kHistoryLength, and the entry records which tic
// it holds, so a read can tell a held tic from one that a newer tic has
// overwritten or that was never written. The relay never sends a command
// other than the one the player delivered for that tic:
// - a tic that may still be sent (OldestTicStillSent) is never overwritten;
//   commands that would need its entry are not stored yet, and the client is
//   asked for them again later;
// - a tic below the highest lowest-tic seen (LoopState::highest_low) may
//   already have been relayed, so its command is frozen: it is never stored
//   again;
// - a packet stops before the first tic that cannot be sent correctly.
// The one command the player never delivered that is relayed anyway is a
// departing player's last tic (zero_filled_tic below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/datagram.h"
#include "net/protocol.h"
#include "server/budget.h"
#include "server/outcome.h"
#include "server/slots.h"

inline constexpr int kHistoryLength = 1024;

// The debt must exceed this before a client is told to back off.
inline constexpr int32_t kBackoffThreshold = 35;

// No entry has been written yet.
inline constexpr int32_t kNoTic = -1;

struct HistoryEntry {
    int32_t tic = kNoTic;  // the tic whose command this is
    TicCommand command{};
};

struct TicRelay {
    std::array<HistoryEntry, kHistoryLength> history{};
    int32_t next_expected = 0;  // all earlier tics have been received
    int32_t next_to_send = 0;   // next tic this slot's client will be sent
    int32_t backoff_debt = 0;   // lead of the client over what it is sent
    // The departing player's last tic (quit_tic - 1), when it had not been
    // delivered by the time the game reached it: relayed as zero bytes, for
    // every copy, whatever arrives later. kNoTic when there is none.
    int32_t zero_filled_tic = kNoTic;
    // When the resend request budget is full again (a token bucket kept as
    // a time).
    uint64_t resend_full_at_ms = 0;
    // What its resends have sent again and its misc packets have been
    // relayed at, against what its address sent.
    SlotBytes sent_back;
};

// A slot's PKT_RESEND is honoured kResendBurst times at once, then once every
// kResendEveryMs, and the bytes its rewinds make the server send again draw
// on the slot's byte credit (server/budget.h). That is as often and as far
// as a client recovering from loss asks, while a forged stream of them
// cannot make the server send a player its tics over and over.
inline constexpr int kResendBurst = 8;
inline constexpr uint64_t kResendEveryMs = 20;

using RelayTable = std::array<TicRelay, kMaxSlots>;

struct GameRecord;
struct LoopState;
struct ServerSettings;

// Whether slot `slot`'s command for tic t is part of the relayed game.
bool IsRelayedAt(const PlayerSlot& slot, int64_t t);

// The oldest tic any playing client may still be sent: a packet to slot i
// starts at next_to_send - extra tics (not below 0), so the minimum of that
// over the playing slots. Before the game every tic from 0 on may be sent.
int64_t OldestTicStillSent(const ServerSettings& settings, const SlotTable& slots,
                           const RelayTable& relay, const LoopState& loop);

// `d` is at least CLIENT_TICS_COMMANDS bytes (the dispatch drops shorter);
// whether it holds the commands the packet counts is checked here. Taken
// (stored), answered (a gap: the client is asked to resend) or dropped.
HandlerOutcome HandleClientTics(const Datagram& d, const ServerSettings& settings,
                                const SlotTable& slots, RelayTable& relay, const LoopState& loop);

// A slot's request to be sent again from a tic, at least kResendLength
// bytes (the dispatch drops shorter): answered (served: its tics go out
// again in this pass's send phase), held back by the bounds above, or
// dropped (not from that slot, or from a tic past what it was sent).
HandlerOutcome HandleResend(const Datagram& d, const ServerSettings& settings,
                            const SlotTable& slots, RelayTable& relay, const LoopState& loop);

// The lowest next expected tic over the players still holding the game
// back: every playing slot, except a departing one whose next expected tic
// has reached its last tic (quit tic - 1). INT32_MAX when nobody holds it.
int64_t LowestTic(const SlotTable& slots, const RelayTable& relay);

// Whether every playing client has been sent every tic below LowestTic, so
// that a send phase would send nothing until another datagram arrives.
bool AllTicsSent(const SlotTable& slots, const RelayTable& relay);

// Sends every playing client the tics all players have delivered.
// Each tic the first time it is sent goes into the record (with -R), as sent.
void RunSendPhase(const ServerSettings& settings, SlotTable& slots, RelayTable& relay,
                  LoopState& loop, GameRecord& record, uint64_t now_ms);
