#include "server/relay.h"

#include <algorithm>
#include <climits>
#include <array>

#include "net/drops.h"
#include "net/transport.h"
#include "console/console.h"
#include "record/writer.h"
#include "server/state.h"

namespace {

// A client's PKT_RESEND may rewind it at most this far behind the highest
// lowest-tic. Rewinding pins the history from the rewound tic on, so this
// leaves the slowest player room for at least a packet's worth of new tics:
// a peer asking for old tics on every pass slows storing but never stops it.
constexpr int64_t kResendReach = kHistoryLength - kMaxTicsPerPacket;

// Tic INT_MAX is never relayed: quit tics are at most INT_MAX.
constexpr int64_t kLastStorableTic = int64_t{INT32_MAX} - 1;

// The longest tic packet: the most tics, each with every slot.
constexpr size_t kMaxServerTicsLength =
    SERVER_TICS_GROUPS + kMaxTicsPerPacket * (1 + kMaxSlots * kServerTicsEntryLength);

size_t EntryIndex(int64_t t) { return static_cast<size_t>(t % kHistoryLength); }  // t >= 0

int32_t ClampToTic(int64_t t) {
    return static_cast<int32_t>(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX));
}

// Whether a slot's command for tic t (t >= 0) is held: the one it
// delivered, or its settled zero-filled last tic.
bool HoldsTic(const TicRelay& relay, int64_t t) {
    return relay.history[EntryIndex(t)].tic == t || relay.zero_filled_tic == t;
}

// Whether every player relayed at tic t has its command for t.
bool CanSendTic(const SlotTable& slots, const RelayTable& relay, int64_t t) {
    if (t < 0) return false;
    for (int j = 0; j < kMaxSlots; ++j)
        if (IsRelayedAt(slots[j], t) && !HoldsTic(relay[j], t)) return false;
    return true;
}

// The oldest tic a rewound client can be sent from: every tic from it up to
// the highest lowest-tic can be sent, and it is within kResendReach of it.
int64_t OldestResendableTic(const SlotTable& slots, const RelayTable& relay, int64_t highest) {
    int64_t floor = std::max<int64_t>(0, highest - kResendReach);
    int64_t c = highest;
    while (c > floor && CanSendTic(slots, relay, c - 1)) --c;
    return c;
}

// Once the game has reached a departing player's last tic, that tic's
// command is settled: the one delivered, or zero bytes when none was.
void SettleLastTics(const SlotTable& slots, RelayTable& relay, int64_t low) {
    for (int j = 0; j < kMaxSlots; ++j) {
        if (slots[j].state != PS_PLAYING || slots[j].quit_tic == INT32_MAX) continue;
        TicRelay& r = relay[j];
        int64_t last = int64_t{slots[j].quit_tic} - 1;
        if (last < 0 || last >= low || r.zero_filled_tic != kNoTic) continue;
        if (!IsRelayedAt(slots[j], last) || r.next_expected > last) continue;
        if (r.history[EntryIndex(last)].tic == last) continue;
        r.zero_filled_tic = static_cast<int32_t>(last);
    }
}

// Writes the group for tic t at `at`: a count byte, then (slot, command) for
// each slot relayed at t. Returns where the next group goes.
size_t PutTicGroup(std::span<uint8_t> packet, size_t at, int64_t t, const SlotTable& slots,
                   const RelayTable& relay) {
    size_t count_at = at++;
    uint8_t k = 0;
    for (int j = 0; j < kMaxSlots; ++j) {
        if (!IsRelayedAt(slots[j], t)) continue;
        const HistoryEntry& entry = relay[j].history[EntryIndex(t)];
        TicCommand command = entry.tic == t ? entry.command : TicCommand{};
        PutU8(packet, at, static_cast<uint8_t>(j));
        std::copy(command.begin(), command.end(), packet.begin() + static_cast<long>(at) + 1);
        at += kServerTicsEntryLength;
        ++k;
    }
    PutU8(packet, count_at, k);
    return at;
}

// Compares what the client has sent with what it has now been sent; a
// client that keeps running ahead is told to back off.
void CheckBackoff(TicRelay& r, int i, int channel) {
    int64_t lead = int64_t{r.next_expected} - r.next_to_send;
    if (lead == 0) {
        r.backoff_debt = 0;
        return;
    }
    if (lead <= 1) return;
    int64_t debt = int64_t{r.backoff_debt} + lead - 1;
    if (debt <= kBackoffThreshold) {
        r.backoff_debt = static_cast<int32_t>(debt);
        return;
    }
    std::array<uint8_t, kHeaderLength> packet{};
    PutHeader(packet, PKT_BACKOFF, r.next_to_send);
    I_SendToChannel(packet, channel);
    r.backoff_debt = 0;
    Con_Out(1, "telling client %d to back off\n", i);
}

// Sends slot i the tics below `low` it has not been sent yet, repeating up
// to extra tics before them, and stopping before a tic that cannot be sent.
void SendTicsTo(int i, int64_t low, const ServerSettings& settings, const SlotTable& slots,
                RelayTable& relay, GameRecord& record, uint64_t now_ms) {
    TicRelay& r = relay[i];
    if (low <= r.next_to_send) return;
    int64_t start = std::max<int64_t>(0, int64_t{r.next_to_send} - settings.extra_tics);
    int64_t wanted = std::min<int64_t>(low - start, kMaxTicsPerPacket);
    int count = 0;
    while (count < wanted && CanSendTic(slots, relay, start + count)) ++count;
    if (count < 1) return;

    if (Con_Shows(2)) Con_Out(2, "sending %d tics to %d\n", count, i);
    // Left uninitialised, so a short packet costs no more than its bytes:
    // each packet writes every byte it sends, and a held send copies them.
    std::array<uint8_t, kMaxServerTicsLength> packet;
    PutHeader(packet, PKT_SERVER_TICS, static_cast<int32_t>(start));
    PutU8(packet, SERVER_TICS_COUNT, static_cast<uint8_t>(count));
    size_t at = SERVER_TICS_GROUPS;
    for (int64_t t = start; t < start + count; ++t) at = PutTicGroup(packet, at, t, slots, relay);
    r.next_to_send = static_cast<int32_t>(start + count);
    I_SendToChannel(std::span(packet).first(at), slots[i].channel);
    if (Recording(record)) RecordSentTics(record, now_ms, std::span(packet).first(at));
    CheckBackoff(r, i, slots[i].channel);
}

}  // namespace

bool IsRelayedAt(const PlayerSlot& slot, int64_t t) {
    return slot.join_tic <= t && t < slot.quit_tic;
}

int64_t OldestTicStillSent(const ServerSettings& settings, const SlotTable& slots,
                           const RelayTable& relay, const LoopState& loop) {
    if (!loop.in_game) return 0;
    int64_t oldest = INT64_MAX;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (slots[s].state != PS_PLAYING) continue;
        oldest = std::min(oldest, std::max<int64_t>(0, int64_t{relay[s].next_to_send} -
                                                           settings.extra_tics));
    }
    return oldest == INT64_MAX ? 0 : oldest;
}

HandlerOutcome HandleClientTics(const Datagram& d, const ServerSettings& settings,
                                const SlotTable& slots, RelayTable& relay, const LoopState& loop) {
    std::span<uint8_t> buffer = d.buffer;
    size_t length = d.length;
    int n = GetU8(buffer, CLIENT_TICS_COUNT);
    int s = GetU8(buffer, CLIENT_TICS_SLOT);
    if (Drop why = CheckSenderOwnsSlot(slots, d, s, PKT_CLIENT_TICS); why != Drop::kNone)
        return Dropped(why);
    size_t commands = static_cast<size_t>(n) * kTicCommandLength;
    if (!HasBytes(length, CLIENT_TICS_COMMANDS, commands)) {
        TraceDrop(d.sender.address, PKT_CLIENT_TICS,
                  "too short for %d commands (%zu bytes, needs %zu)", n, length,
                  CLIENT_TICS_COMMANDS + commands);
        return Dropped(Drop::kTicsTooShort, s);
    }
    int64_t first = GetI32(buffer, OFS_TIC);
    if (Con_Shows(3))
        Con_Out(3, "tics %ld - %ld from %d\n", static_cast<long>(first),
                static_cast<long>(first + n - 1), s);

    TicRelay& r = relay[s];
    if (first > r.next_expected) {
        PutHeader(buffer, PKT_RESEND, r.next_expected);
        I_SendToChannel(buffer.first(kHeaderLength), slots[s].channel);
        return {Action::kAnswered, Drop::kNone, s, false};
    }
    if (first + n < r.next_expected) {
        TraceDrop(d.sender.address, PKT_CLIENT_TICS, "tics %ld - %ld received before",
                  static_cast<long>(first), static_cast<long>(first + n - 1));
        return Dropped(Drop::kTicsOld, s);
    }

    // Tics below the highest lowest-tic may already have been relayed: their
    // commands are settled and count as received. Others are stored where
    // that overwrites no tic that may still be sent; the first new tic that
    // cannot be stored ends the packet, and the client sends it again later.
    int64_t highest = loop.highest_low;
    int64_t oldest = OldestTicStillSent(settings, slots, relay, loop);
    int64_t next = r.next_expected;
    for (int k = 0; k < n; ++k) {
        int64_t t = first + k;
        bool fresh = t >= next;
        if (t < 0 || t < highest) {
            if (fresh) next = t + 1;
            continue;
        }
        if (t > kLastStorableTic) break;
        HistoryEntry& entry = r.history[EntryIndex(t)];
        if (entry.tic != t && entry.tic >= oldest) {
            if (fresh) break;
            continue;  // received before and since given up; its slot is taken
        }
        entry.tic = static_cast<int32_t>(t);
        size_t from = CLIENT_TICS_COMMANDS + static_cast<size_t>(k) * kTicCommandLength;
        std::copy_n(buffer.begin() + static_cast<long>(from), kTicCommandLength,
                    entry.command.begin());
        if (fresh) next = t + 1;
    }
    r.next_expected = static_cast<int32_t>(next);
    return {Action::kTaken, Drop::kNone, s, false};
}

HandlerOutcome HandleResend(const Datagram& d, const ServerSettings& settings,
                            const SlotTable& slots, RelayTable& relay, const LoopState& loop) {
    int s = GetU8(d.buffer, RESEND_SLOT);
    if (Drop why = CheckSenderOwnsSlot(slots, d, s, PKT_RESEND); why != Drop::kNone)
        return Dropped(why);
    int32_t tic = GetI32(d.buffer, OFS_TIC);
    uint64_t now_ms = d.now_ms;
    if (Con_Shows(3)) Con_Out(3, "%d requests resend from %ld\n", s, static_cast<long>(tic));

    // A rewind may not reach tics that can no longer be sent correctly.
    int64_t wanted = tic;
    int64_t start = std::max<int64_t>(0, wanted - settings.extra_tics);
    int64_t highest = loop.highest_low;
    if (start < highest) {
        int64_t resendable = OldestResendableTic(slots, relay, highest);
        if (start < resendable) wanted = resendable + settings.extra_tics;
    }
    // Nor may it move the send point on past what the client was sent: it
    // would skip tics the client never had.
    TicRelay& r = relay[s];
    if (wanted > r.next_to_send) {
        TraceDrop(d.sender.address, PKT_RESEND, "tic %ld is past what slot %d was sent (%ld)",
                  static_cast<long>(wanted), s, static_cast<long>(r.next_to_send));
        return Dropped(Drop::kResendPastSent, s);
    }

    // The request budget must have room, and the slot's byte credit must
    // cover the tics the rewind makes the server send again (only tics that
    // have been relayed are).
    uint64_t next = std::max(r.resend_full_at_ms, now_ms) + kResendEveryMs;
    if (next - now_ms > kResendBurst * kResendEveryMs) {
        TraceDrop(d.sender.address, PKT_RESEND, "slot %d asked again too soon", s);
        return HeldBack(Drop::kResendTooSoon, s);
    }
    int players = 0;
    for (const PlayerSlot& slot : slots) players += slot.state == PS_PLAYING;
    int64_t sent_up_to = std::min<int64_t>(r.next_to_send, highest);
    size_t again = std::min(ResendBytes(wanted, sent_up_to, settings.extra_tics, players),
                            static_cast<size_t>(kSlotByteBurst));
    if (!TakeSlotBytes(r.sent_back, again)) {
        TraceDrop(d.sender.address, PKT_RESEND,
                  "over slot %d's byte budget (%zu bytes to send again)", s, again);
        return HeldBack(Drop::kOverSlotBytes, s);
    }
    r.resend_full_at_ms = next;
    r.next_to_send = ClampToTic(wanted);
    return {Action::kAnswered, Drop::kNone, s, false};
}

int64_t LowestTic(const SlotTable& slots, const RelayTable& relay) {
    // A departing player stops holding the game back once all it still
    // owes is its last tic.
    int64_t low = INT32_MAX;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (slots[s].state != PS_PLAYING) continue;
        if (relay[s].next_expected < int64_t{slots[s].quit_tic} - 1)
            low = std::min<int64_t>(low, relay[s].next_expected);
    }
    return low;
}

bool AllTicsSent(const SlotTable& slots, const RelayTable& relay) {
    int64_t low = LowestTic(slots, relay);
    for (int s = 0; s < kMaxSlots; ++s)
        if (slots[s].state == PS_PLAYING && low > relay[s].next_to_send) return false;
    return true;
}

void RunSendPhase(const ServerSettings& settings, SlotTable& slots, RelayTable& relay,
                  LoopState& loop, GameRecord& record, uint64_t now_ms) {
    int64_t low = LowestTic(slots, relay);
    if (Con_Shows(2))
        Con_Out(2, "%d new tics can be run\n", static_cast<int>(low - loop.highest_low));
    if (low > loop.highest_low) loop.highest_low = static_cast<int32_t>(low);

    SettleLastTics(slots, relay, low);
    for (int i = 0; i < kMaxSlots; ++i)
        if (slots[i].state == PS_PLAYING)
            SendTicsTo(i, low, settings, slots, relay, record, now_ms);
}
