// Guards the datagram path: everything a peer on the network can send.
//
// One input is a short game script: a settings byte, then records, each one
// datagram from one of eight simulated senders (sender 7 comes from a new
// address every time, so channels get used up and reused), followed by zero
// or more loop passes. Every datagram goes through I_ReceivePacket (the
// in-memory transport), DispatchPacket and its handler; the passes run
// FinishPass, so the phase checks and, once the game has begun, the send
// phase run too. A record is either raw bytes (any length up to past the
// 10000-byte capacity, checksum sealed or left as the fuzzer wrote it) or a
// template that builds a well-formed packet of a chosen type with fuzzed
// slot, tic and count, so the fuzzer reaches the game quickly and then
// roams inside it.
//
// With bit 7 of the settings byte set, the next byte sets an idle limit of
// 1 to 4 seconds (its bits 2 and 3, the slots per host -H, 0 to 3), and every record starts with
// one more byte after its control byte: how long the loop waited for that datagram, in steps of 50
// ms, on the fake clock. The wait is played the way the loop would: a pass ends the drain before it
// (when datagrams came since the last pass), and every time the wait the server asks for runs out
// first, a pass runs, so players time out while nothing arrives.
//
// Invariants checked after every datagram and every pass:
// - a slot that is not free never holds channel -1, and no two non-free
//   slots share a channel (one client can never act as another);
// - state values stay in range, players_in counts the confirmed slots (the
//   players still in, during the game), and once the game runs the slot
//   table no longer changes;
// - nothing but a wad reply goes to an unbound sender;
// - every PKT_SERVER_TICS is well formed; the group for a tic holds exactly
//   the slots relayed at that tic; every command in it is one that its
//   player delivered for that tic since it joined the slot (or 8 zero bytes
//   for a departing player's last tic); every copy of a tic, to any client,
//   in any packet, is identical;
// - a handler asks the process to end only when the last player has left a
//   running game, with status 0;
// - a quit tic changes in a pass only by a time-out, and only with a limit
//   set: the player was still in, had been silent (by the fuzzer's own count
//   of what it heard) for at least the limit, was not ahead of any player
//   still holding the game, and leaves at its next expected tic (raised to
//   the highest lowest-tic); every slot that is not free is sent the 9-byte
//   PKT_QUIT for it, except for the last one out;
// - the loop's wait never lets a player holding the game stay idle for a
//   second past its limit, and right after a pass it is never 0;
// - before the game, a joined slot is freed in a pass only when its window
//   ran out on it or, with a limit set, it had been silent for the limit;
//   a slot timed out so is relayed to every slot still joined as its 9-byte
//   PKT_QUIT for tic 0, and the wait never lets it sit a second past;
// - no slot at or above the player count is ever joined;
// - the confirmation window and the status line's count move only on
//   passes that handled a datagram from a joined slot's own address;
// - the reply budget: senders 5 and 6 and half of the fresh ones come from
//   addresses off this host (an IPv6 one among them, whose /64 is one
//   address). To each such address the bytes of the setups and wad replies
//   sent are at most kAmplification times the request bytes it sent since
//   it was last forgotten plus one largest answer; to all of them together,
//   but for the setups repeated to a slot holder, at most SharedDepth plus
//   SharedRate a second, and at most kAmplification times what they sent
//   plus SharedDepth and one largest answer every kSharedBaseEveryMs; and
//   no join pauses the loop, unless kMaxSetupRepeats second setups are
//   already pending: then it pauses once, 10 ms, between its two;
// - a second setup goes out from a pass, the same bytes on the same channel
//   as a first one sent at least 10 ms before on the fake clock, once;
// - a confirmation window never runs out less than kConfirmMinMs after it
//   (last) opened;
// - with -H (set by the idle limit's byte), no host holds more slots than
//   it allows;
// - a datagram longer than the largest packet changes nothing and draws
//   nothing;
// - a slot's PKT_RESEND moves what it is sent at most kResendBurst times
//   plus once a kResendEveryMs since it joined, and never on past what it
//   was sent;
// - the misc packets relayed for a slot come to at most kAmplification
//   times the bytes that arrived from its address since it joined, plus
//   kSlotByteBurst.
// Half the inputs are played twice, once with the bytes of the receive
// buffer past the received length zeroed and once filled with a pattern:
// the two runs must send the same datagrams and end in the same state, so
// no handler acts on bytes that did not arrive. The other half are played
// once, keeping a game record (-R): its writer thread hands buffers over on
// the real clock, so when the loop wakes for it differs from run to run and
// such a run is compared with no other. Its record must read back complete,
// pass every check of `lumdra_record verify`, and hold each tic exactly as
// its first copy was relayed.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <unistd.h>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net/protocol.h"
#include "net/transport.h"
#include "console/console.h"
#include "server/budget.h"
#include "server/handshake.h"
#include "server/idle.h"
#include "server/join.h"
#include "server/loop.h"
#include "server/recording.h"
#include "tests/support/fake_transport.h"
#include "tools/record/record_tool.h"

namespace {

constexpr int kSenders = 8;
constexpr int kFreshSender = 7;             // a new address for every datagram
constexpr size_t kLargestDatagram = 12000;  // beyond the receive capacity
constexpr int kMaxPassesPerInput = 4000;
constexpr int kMaxDatagramsPerInput = 3000;
constexpr int kPassesAfter[8] = {0, 1, 1, 2, 3, 8, 40, 101};
constexpr int kExtraTicsChoices[4] = {0, 1, 12, 127};
// The highest takes in every line, the drop reasons too.
constexpr int kVerbosityChoices[4] = {0, 1, 2, kDropVerbosity};
constexpr uint64_t kWaitStepMilliseconds = 50;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
};

struct Sent {
    int channel;
    std::vector<uint8_t> bytes;
    bool operator==(const Sent&) const = default;
};

// One server, fresh per run, and what the invariants need to remember.
class Run {
public:
    Run(uint8_t tail_fill, const char* records) : tail_fill_(tail_fill), records_(records) {}

    void Play(const uint8_t* data, size_t size);
    // Ends the record and checks it against what was relayed.
    void CheckRecord();

    std::vector<Sent> log;  // every datagram the server sent, in order
    ServerState state;

private:
    void ApplySettings(uint8_t selector);
    std::vector<uint8_t> BuildTemplate(Reader& in, int sender);
    int32_t TicValue(Reader& in, int sender);
    uint8_t SlotByte(Reader& in);
    PeerAddress AddressOf(int sender);
    void Deliver(std::vector<uint8_t> datagram, bool seal, int sender);
    void Pass();
    void Wait(uint64_t milliseconds);
    void CheckWait(uint32_t wait, bool after_pass);
    void CheckTimeOuts(const SlotTable& slots_before, const LoopState& loop_before,
                       size_t log_before);
    int64_t Low() const;
    std::vector<int> QuitChannels(int slot, int32_t tic, size_t log_before) const;
    void RecordDelivered(const Datagram& d);
    void CheckSent(std::vector<fake::Sent> sent);
    void CheckServerTics(const Sent& sent);
    void CheckState();
    void CheckLobbyTimeOuts(const SlotTable& slots_before, const LoopState& loop_before,
                            size_t log_before);
    void NoteRequest(const Datagram& d);
    void CheckAnswer(const fake::Sent& sent);

    // What one address off this host was sent and sent, since it was last
    // forgotten by the budget.
    struct Remote {
        std::array<uint8_t, 16> key{};
        uint64_t since = 0;  // when it started afresh
        uint64_t last_request = 0;
        uint64_t request_bytes = 0;
        uint64_t answer_bytes = 0;
    };
    Remote* RemoteFor(const PeerAddress& address, bool request);

    std::vector<Remote> remotes_;
    // To every remote address together, but for repeated setups to slot
    // holders; and what those strangers sent in requests.
    uint64_t shared_answer_bytes_ = 0;
    uint64_t shared_request_bytes_ = 0;
    bool request_from_holder_ = false;  // the request being handled
    // Per slot since it joined: bytes from its address, misc relayed for it.
    uint64_t slot_received_[kMaxSlots] = {};
    uint64_t slot_misc_[kMaxSlots] = {};
    uint64_t started_at_ = 0;
    bool heard_this_pass_ = false;
    // Rewinds of what each slot is sent, and when its slot was joined.
    int rewinds_[kMaxSlots] = {};
    uint64_t joined_at_[kMaxSlots] = {};

    // First setups whose second is still to come: channel, bytes, when sent.
    struct FirstSetup {
        int channel;
        std::vector<uint8_t> bytes;
        uint64_t at;
        bool holder;  // asked for by the slot's holder, a repeated join
    };
    std::vector<FirstSetup> firsts_;
    void NoteFirstSetups(const std::vector<fake::Sent>& sent);
    bool MatchSecondSetup(const fake::Sent& x);
    uint64_t window_opened_at_ = 0;  // when the fuzzer saw the window (re)open

    uint8_t tail_fill_;
    const char* records_;  // where the record goes; none when null
    int fresh_addresses_ = 0;
    int passes_ = 0;
    bool undrained_ = false;  // datagrams have come since the last pass
    uint64_t last_pass_at_ = 0;
    // When the fuzzer last saw a datagram reach each slot (or it joined).
    uint64_t heard_[kMaxSlots] = {};
    bool was_in_game_ = false;
    SlotTable slots_at_start_{};
    int64_t cursor_[kSenders] = {};
    // Every command each slot's client delivered, per tic.
    std::map<int64_t, std::vector<TicCommand>> delivered_[kMaxSlots];
    // The first copy of every tic relayed: its entries, slot and command.
    std::map<int32_t, std::vector<uint8_t>> relayed_;
};

void Run::ApplySettings(uint8_t selector) {
    ServerSettings& settings = state.settings;
    settings.player_count = 1 + selector % kMaxSlots;
    settings.setup.players = static_cast<uint8_t>(settings.player_count);
    settings.extra_tics = kExtraTicsChoices[(selector >> 2) & 3];
    settings.setup.extra_tics = static_cast<uint8_t>(settings.extra_tics);
    Con_SetVerbosity(kVerbosityChoices[(selector >> 4) & 3]);
    if (selector & 0x40) {
        settings.wads.push_back({"maps.wad", std::string("mirror/maps.zip")});
        settings.wads.push_back({"extra.wad", std::nullopt});
        settings.wads.push_back({"empty.wad", std::string()});
    }
    ResetSlots(state.slots);
}

// Senders 5 and 6, and every other fresh address, are off this host, so
// the reply budget applies to them: 192.0.2.5, an address of the /64
// 2001:db8:0:6::/64 (whose host part changes), and 192.0.2.77.
PeerAddress Run::AddressOf(int sender) {
    if (sender == 5) return IPv4Peer(0xc0000205u, 20005);
    if (sender == 6) {
        PeerAddress a;
        a.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 6,
                0,    0,    0,    0,    0, 0, 0, static_cast<uint8_t>(1 + fresh_addresses_ % 3)};
        a.port = 20006;
        return a;
    }
    if (sender != kFreshSender) return fake::Address(sender);
    ++fresh_addresses_;
    uint16_t port = static_cast<uint16_t>(30000 + fresh_addresses_ % 30000);
    return fresh_addresses_ % 2 ? IPv4Peer(0xc000024du, port) : IPv4Peer(0x7f000001u, port);
}

// The budget's own key: IPv4 whole, IPv6 by its /64; loopback has none.
Run::Remote* Run::RemoteFor(const PeerAddress& address, bool request) {
    bool v4 = IsIPv4(address);
    if (v4 && (IPv4Of(address) >> 24) == 127) return nullptr;
    std::array<uint8_t, 16> key = address.ip;
    if (!v4) std::fill(key.begin() + 8, key.end(), uint8_t{0});
    for (Remote& r : remotes_) {
        if (r.key != key) continue;
        // Forgotten after a silence: it starts afresh.
        if (request && fake::Now() - r.last_request >= kForgetAfterMs) r = Remote{key, fake::Now()};
        if (request) r.last_request = fake::Now();
        return &r;
    }
    if (!request) return nullptr;
    remotes_.push_back(Remote{key, fake::Now(), fake::Now()});
    return &remotes_.back();
}

// A join or wad request that the server would answer if its budget let it:
// a join before the game from a slot holder or while a slot of the game is
// free, a wad request naming a free slot. Only those touch the budget.
void Run::NoteRequest(const Datagram& d) {
    std::span<const uint8_t> datagram = d.bytes();
    const PeerAddress& from = d.sender.address;
    size_t n = datagram.size();
    if (n <= OFS_TYPE) return;
    uint8_t type = datagram[OFS_TYPE];
    bool answerable = false;
    request_from_holder_ = false;
    if (type == PKT_JOIN && n >= kJoinLength && !state.loop.in_game) {
        int channel = d.sender.channel;
        for (int s = 0; s < kMaxSlots; ++s) {
            bool holder = channel != -1 && state.slots[s].channel == channel;
            bool open = s < state.settings.player_count;
            if (state.slots[s].state != PS_FREE ? holder : open) answerable = true;
            if (state.slots[s].state != PS_FREE && holder) request_from_holder_ = true;
        }
    }
    if (type == PKT_WAD && n >= kWadRequestMinLength) {
        uint8_t slot = datagram[WAD_SLOT];
        answerable = slot < kMaxSlots && state.slots[slot].state == PS_FREE;
    }
    if (!answerable) return;
    if (Remote* r = RemoteFor(from, true)) {
        r->request_bytes += n;
        if (!request_from_holder_) shared_request_bytes_ += n;
    }
}

// A setup (one answer is two of them) or wad reply to an address off this
// host stays within its budget and everyone's.
void Run::CheckAnswer(const fake::Sent& sent) {
    uint8_t type = sent.bytes[OFS_TYPE];
    if (type != PKT_SETUP && type != PKT_WAD) return;
    Remote* r = RemoteFor(sent.to, false);
    if (r == nullptr) return;
    r->answer_bytes += sent.bytes.size();
    uint64_t largest = LargestAnswer(state.settings);
    FUZZ_CHECK(r->answer_bytes <= kAmplification * r->request_bytes + largest);
    if (type == PKT_SETUP && request_from_holder_) return;
    shared_answer_bytes_ += sent.bytes.size();
    uint64_t all = fake::Now() - started_at_;
    auto depth = static_cast<uint64_t>(SharedDepth(largest));
    auto rate = static_cast<uint64_t>(SharedRate(largest));
    FUZZ_CHECK(shared_answer_bytes_ <= depth + rate * all / 1000 + 1);
    FUZZ_CHECK(shared_answer_bytes_ <= kAmplification * shared_request_bytes_ + depth +
                                           largest * (all / kSharedBaseEveryMs + 1));
}

// Slot bytes mostly name a slot so handlers act; the rest run from
// kMaxSlots up to 255.
uint8_t Run::SlotByte(Reader& in) {
    uint8_t b = in.Byte();
    return b < 0xE0 ? static_cast<uint8_t>(b % kMaxSlots) : b;
}

// Mostly the sender's own running tic plus a small step; a few codes give
// the extremes.
int32_t Run::TicValue(Reader& in, int sender) {
    uint8_t d = in.Byte();
    switch (d) {
        case 0x80: return INT_MAX;
        case 0x81: return INT_MIN;
        case 0x82: return -1;
        case 0x83: return INT_MAX - 5;
        default: break;
    }
    int64_t t = cursor_[sender] + static_cast<int8_t>(d);
    return static_cast<int32_t>(std::clamp<int64_t>(t, INT_MIN, INT_MAX));
}

std::vector<uint8_t> Run::BuildTemplate(Reader& in, int sender) {
    std::vector<uint8_t> p(kHeaderLength);
    auto header = [&](uint8_t type, int32_t tic) { PutHeader(p, type, tic); };
    const uint8_t kind = in.Byte() % 8;
    switch (kind) {
        case 0: {  // join, asking for a slot (negative and large included)
            header(PKT_JOIN, 0);
            p.resize(kJoinLength);
            PutI16(p, JOIN_SLOT, static_cast<int8_t>(in.Byte()));
            break;
        }
        case 1:
            header(PKT_GO, 0);
            p.push_back(SlotByte(in));
            break;
        case 2: {  // commands for consecutive tics, maybe cut short
            uint8_t slot = SlotByte(in);
            uint8_t nb = in.Byte();
            int n = nb >= 0xF8 ? 255 : nb % 24;
            int32_t tic = TicValue(in, sender);
            uint8_t salt = in.Byte();
            header(PKT_CLIENT_TICS, tic);
            p.push_back(static_cast<uint8_t>(n));
            p.push_back(slot);
            for (int k = 0; k < n; ++k) {
                uint32_t t = static_cast<uint32_t>(tic) + static_cast<uint32_t>(k);
                uint8_t cmd[kTicCommandLength] = {static_cast<uint8_t>(sender),
                                                  slot,
                                                  static_cast<uint8_t>(t),
                                                  static_cast<uint8_t>(t >> 8),
                                                  static_cast<uint8_t>(t >> 16),
                                                  static_cast<uint8_t>(t >> 24),
                                                  salt,
                                                  0x5a};
                p.insert(p.end(), cmd, cmd + kTicCommandLength);
            }
            uint8_t cut = in.Byte();
            if (cut >= 0xF0) p.resize(p.size() - std::min<size_t>(cut & 15, p.size() - 2));
            if (tic >= 0) cursor_[sender] = std::max<int64_t>(cursor_[sender], int64_t{tic} + n);
            break;
        }
        case 3:  // resend and quit: a slot and a tic
        case 5:
            header(kind == 3 ? PKT_RESEND : PKT_QUIT, 0);
            p.push_back(SlotByte(in));
            PutI32(p, OFS_TIC, TicValue(in, sender));
            break;
        case 4: {  // misc, with an opaque tail
            header(PKT_MISC, 0);
            p.push_back(in.Byte());
            p.push_back(SlotByte(in));
            size_t extra = in.Byte() % 32;
            for (size_t i = 0; i < extra; ++i) p.push_back(static_cast<uint8_t>(i * 7));
            break;
        }
        case 6: {  // wad request; the last choice has no zero byte
            static const char* const kNames[] = {"maps.wad", "MAPS.WAD", "extra.wad", "empty.wad",
                                                 "nope.wad"};
            header(PKT_WAD, 0);
            p.push_back(SlotByte(in));
            uint8_t pick = in.Byte() % 6;
            const char* name = kNames[pick % 5];
            p.insert(p.end(), name, name + std::strlen(name));
            if (pick != 5) p.push_back(0);
            break;
        }
        default: {  // any type byte, those the server only sends included
            uint8_t type = in.Byte();
            header(type, TicValue(in, sender));
            size_t extra = in.Byte() % 16;
            p.resize(p.size() + extra);
            break;
        }
    }
    return p;
}

void Run::RecordDelivered(const Datagram& d) {
    std::span<const uint8_t> packet = d.bytes();
    size_t n = d.length;
    if (n < CLIENT_TICS_COMMANDS || packet[OFS_TYPE] != PKT_CLIENT_TICS) return;
    uint8_t s = packet[CLIENT_TICS_SLOT];
    if (s >= kMaxSlots || state.slots[s].state == PS_FREE) return;
    if (d.sender.channel != state.slots[s].channel) return;
    int64_t tic = GetI32(packet, OFS_TIC);
    size_t count = packet[CLIENT_TICS_COUNT];
    for (size_t k = 0; k < count; ++k) {
        size_t at = CLIENT_TICS_COMMANDS + k * kTicCommandLength;
        if (!HasBytes(n, at, kTicCommandLength)) break;
        TicCommand cmd;
        std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(at), kTicCommandLength,
                    cmd.begin());
        delivered_[s][tic + static_cast<int64_t>(k)].push_back(cmd);
    }
}

void Run::Deliver(std::vector<uint8_t> datagram, bool seal, int sender) {
    if (seal && !datagram.empty()) datagram[0] = PacketChecksum(datagram);
    PeerAddress from = AddressOf(sender);
    fake::Inject(datagram, from);
    size_t datagram_length = datagram.size();
    // As the loop takes it: the sender is what the transport reported.
    Datagram d;
    bool got = ReceiveDatagram(state, d);
    size_t n = got ? d.length : 0;
    // The real buffer holds whatever earlier datagrams left there.
    std::span<uint8_t> buffer(state.receive_buffer);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), tail_fill_);
    undrained_ = true;
    // Longer than any packet: dropped whole, before any handler.
    if (datagram_length > kMaxPacketLength) FUZZ_CHECK(!got);
    if (!got) return;
    FUZZ_CHECK(d.sender.address == from);
    NoteRequest(d);
    // A datagram from a slot holder's address is heard from that slot; only
    // such a datagram makes the pass one that heard a player.
    for (int s = 0; s < kMaxSlots; ++s)
        if (state.slots[s].state != PS_FREE && state.slots[s].channel == d.sender.channel) {
            heard_[s] = fake::Now();
            heard_this_pass_ = true;
            slot_received_[s] += n;
        }
    RecordDelivered(d);
    // Handlers build replies in the buffer: the type it arrived with.
    const uint8_t arrived_type = n > OFS_TYPE ? buffer[OFS_TYPE] : 0;
    SlotTable before = state.slots;
    int32_t sent_before[kMaxSlots];
    for (int s = 0; s < kMaxSlots; ++s) sent_before[s] = state.relay[s].next_to_send;
    uint64_t slept_before = fake::SleptMicroseconds();
    int repeats_before = state.setup_repeats.count;
    DispatchPacket(state, d);
    // A slot given to a new player is relayed only what that player sends.
    for (int s = 0; s < kMaxSlots; ++s) {
        if (before[s].state == PS_FREE && state.slots[s].state != PS_FREE) {
            delivered_[s].clear();
            heard_[s] = fake::Now();
            joined_at_[s] = fake::Now();
            rewinds_[s] = 0;
            slot_received_[s] = 0;
            slot_misc_[s] = 0;
        } else if (buffer[OFS_TYPE] == PKT_RESEND &&
                   state.relay[s].next_to_send != sent_before[s]) {
            FUZZ_CHECK(state.relay[s].next_to_send < sent_before[s]);
            ++rewinds_[s];
            uint64_t elapsed = fake::Now() - joined_at_[s];
            FUZZ_CHECK(static_cast<uint64_t>(rewinds_[s]) <=
                       kResendBurst + elapsed / kResendEveryMs);
        }
    }
    std::vector<fake::Sent> sent = fake::TakeSent();
    size_t setups = 0;
    for (const fake::Sent& x : sent) {
        if (x.bytes.size() > OFS_TYPE && x.bytes[OFS_TYPE] == PKT_SETUP) ++setups;
        // A misc relayed for the slot it names (the handler checked it).
        if (x.bytes.size() > MISC_SLOT && x.bytes[OFS_TYPE] == PKT_MISC &&
            arrived_type == PKT_MISC && n > OFS_TYPE && x.bytes[MISC_SLOT] < kMaxSlots) {
            int s = x.bytes[MISC_SLOT];
            slot_misc_[s] += x.bytes.size();
            FUZZ_CHECK(slot_misc_[s] <= kAmplification * slot_received_[s] + kSlotByteBurst);
        }
    }
    // A join sends its first setup; only with the repeats' table full does
    // it pause and send both.
    FUZZ_CHECK(setups <= 2);
    FUZZ_CHECK(setups < 2 || repeats_before == kMaxSetupRepeats);
    FUZZ_CHECK(fake::SleptMicroseconds() - slept_before == setups / 2 * kRepeatPauseMicroseconds);
    if (datagram_length > kMaxPacketLength) {
        FUZZ_CHECK(sent.empty());
        for (int s = 0; s < kMaxSlots; ++s) FUZZ_CHECK(state.slots[s].state == before[s].state);
    }
    NoteFirstSetups(sent);
    CheckSent(std::move(sent));
    CheckState();
}

// A join's first setup is remembered, with whether a slot holder asked.
void Run::NoteFirstSetups(const std::vector<fake::Sent>& sent) {
    for (size_t i = 0; i < sent.size(); ++i) {
        const fake::Sent& x = sent[i];
        if (x.bytes.size() <= OFS_TYPE || x.bytes[OFS_TYPE] != PKT_SETUP) continue;
        // A paused pair sends its second at once; it needs no record.
        bool paired = i > 0 && sent[i - 1].bytes == x.bytes;
        if (paired) firsts_.pop_back();
        else firsts_.push_back({x.channel, x.bytes, fake::Now(), request_from_holder_});
    }
}

// A pass's setup is the second of one sent on its channel, the same bytes,
// at least the pause before. Returns whether a slot holder asked for it.
bool Run::MatchSecondSetup(const fake::Sent& x) {
    auto first = std::find_if(firsts_.begin(), firsts_.end(), [&](const FirstSetup& f) {
        return f.channel == x.channel && f.bytes == x.bytes;
    });
    FUZZ_CHECK(first != firsts_.end());
    FUZZ_CHECK(fake::Now() >= first->at + 10);
    bool holder = first->holder;
    firsts_.erase(first);
    return holder;
}

void Run::Pass() {
    ++passes_;
    undrained_ = false;
    SlotTable slots_before = state.slots;
    LoopState loop_before = state.loop;
    size_t log_before = log.size();
    uint64_t slept_before = fake::SleptMicroseconds();
    FinishPass(state);
    last_pass_at_ = fake::Now();
    bool heard = heard_this_pass_;
    heard_this_pass_ = false;
    // Strangers' datagrams, corrupt ones or none cannot move the window or
    // the status line's count (the first pass always counts).
    if (!heard && !state.loop.in_game)
        FUZZ_CHECK(state.loop.confirm_countdown == loop_before.confirm_countdown);
    if (!heard && loop_before.status_counter != 0)
        FUZZ_CHECK(state.loop.status_counter == loop_before.status_counter);
    // Only the start of the game pauses in a pass.
    if (loop_before.in_game || !state.loop.in_game)
        FUZZ_CHECK(fake::SleptMicroseconds() == slept_before);
    // However fast the passes come, a window lasts its second.
    if (!loop_before.in_game && loop_before.confirm_countdown > 0 &&
        state.loop.confirm_countdown == 0)
        FUZZ_CHECK(fake::Now() >= window_opened_at_ + kConfirmMinMs);
    // A window (re)opens only on a pass that heard a player; one that stays
    // at its full count through passes that heard nobody has not reopened.
    if (heard && !state.loop.in_game && state.loop.confirm_countdown == kConfirmPasses)
        window_opened_at_ = fake::Now();
    // Each second setup is checked as an answer to the join it belongs to.
    bool holder_before = request_from_holder_;
    for (fake::Sent& x : fake::TakeSent()) {
        bool setup = x.bytes.size() > OFS_TYPE && x.bytes[OFS_TYPE] == PKT_SETUP;
        request_from_holder_ = setup ? MatchSecondSetup(x) : holder_before;
        std::vector<fake::Sent> one;
        one.push_back(std::move(x));
        CheckSent(std::move(one));
    }
    request_from_holder_ = holder_before;
    CheckState();
    CheckTimeOuts(slots_before, loop_before, log_before);
    CheckLobbyTimeOuts(slots_before, loop_before, log_before);
}

// Before the game a slot is freed in a pass only when the window ran out
// on it (it was ready) or, with a limit, it had been silent for the limit;
// then every slot still joined hears its PKT_QUIT for tic 0.
void Run::CheckLobbyTimeOuts(const SlotTable& slots_before, const LoopState& loop_before,
                             size_t log_before) {
    if (loop_before.in_game) return;
    bool window_ran_out = loop_before.confirm_countdown == 1 && state.loop.confirm_countdown == 0;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (slots_before[s].state == PS_FREE || state.slots[s].state != PS_FREE) continue;
        if (window_ran_out && slots_before[s].state == PS_READY) continue;
        FUZZ_CHECK(state.settings.idle_limit_seconds > 0);
        uint64_t limit = static_cast<uint64_t>(state.settings.idle_limit_seconds) * 1000;
        FUZZ_CHECK(fake::Now() >= heard_[s] + limit);
        std::vector<int> channels = QuitChannels(s, 0, log_before);
        // Slots timed out in the same pass after this one hear it too.
        std::vector<int> expected;
        for (int o = 0; o < kMaxSlots; ++o) {
            bool joined_after = state.slots[o].state != PS_FREE;
            bool left_later = o > s && slots_before[o].state != PS_FREE &&
                              state.slots[o].state == PS_FREE &&
                              !(window_ran_out && slots_before[o].state == PS_READY);
            if (joined_after || left_later) expected.push_back(state.slots[o].channel);
        }
        std::sort(channels.begin(), channels.end());
        std::sort(expected.begin(), expected.end());
        FUZZ_CHECK(channels == expected);
    }
}

// The channels that the sends since log entry `log_before` carried slot
// `slot`'s PKT_QUIT for `tic` to, in the order sent.
std::vector<int> Run::QuitChannels(int slot, int32_t tic, size_t log_before) const {
    std::vector<uint8_t> quit(kQuitLength);
    PutHeader(quit, PKT_QUIT, tic);
    quit[QUIT_SLOT] = static_cast<uint8_t>(slot);
    quit[0] = PacketChecksum(quit);
    std::vector<int> channels;
    for (size_t i = log_before; i < log.size(); ++i)
        if (log[i].bytes == quit) channels.push_back(log[i].channel);
    return channels;
}

// The lowest next expected tic over the players holding the game back.
int64_t Run::Low() const {
    int64_t low = INT_MAX;
    for (int s = 0; s < kMaxSlots; ++s) {
        const PlayerSlot& slot = state.slots[s];
        int64_t next = state.relay[s].next_expected;
        if (slot.state == PS_PLAYING && next < int64_t{slot.quit_tic} - 1)
            low = std::min(low, next);
    }
    return low;
}

void Run::CheckTimeOuts(const SlotTable& slots_before, const LoopState& loop_before,
                        size_t log_before) {
    if (!loop_before.in_game) return;  // the pass that starts the game sets every quit tic
    int left_now = 0;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (state.slots[s].quit_tic == slots_before[s].quit_tic) continue;
        FUZZ_CHECK(state.settings.idle_limit_seconds > 0);
        FUZZ_CHECK(slots_before[s].state == PS_PLAYING && slots_before[s].quit_tic == INT_MAX);
        uint64_t limit = static_cast<uint64_t>(state.settings.idle_limit_seconds) * 1000;
        FUZZ_CHECK(fake::Now() >= heard_[s] + limit);
        int64_t next = state.relay[s].next_expected;
        FUZZ_CHECK(next <= Low());
        int64_t leave = std::max<int64_t>(next, loop_before.highest_low);
        FUZZ_CHECK(state.slots[s].quit_tic == std::min<int64_t>(leave, INT_MAX - 1));
        // Everyone not free hears it, the player itself included.
        std::vector<int> channels = QuitChannels(s, static_cast<int32_t>(leave), log_before);
        std::vector<int> expected;
        for (const PlayerSlot& slot : state.slots)
            if (slot.state != PS_FREE) expected.push_back(slot.channel);
        if (channels.empty() && state.loop.exit_requested) {
            ++left_now;  // the last one out is not relayed
            continue;
        }
        FUZZ_CHECK(channels == expected);
    }
    FUZZ_CHECK(left_now <= 1);
}

// The loop's wait: it must end by a second after the limit of every player
// holding the game back (it ends at the limit, in fact), and right after a
// pass it is above 0, or the loop would spin. It goes without a deadline
// only when no limit is set, nothing held back is to be reported and no
// second setup is to be sent.
void Run::CheckWait(uint32_t wait, bool after_pass) {
    if (wait == kAwaitNoDeadline) {
        FUZZ_CHECK(state.settings.idle_limit_seconds == 0);
        FUZZ_CHECK(HeldBackReportDue(state.budget) == UINT64_MAX);
        FUZZ_CHECK(NextSetupRepeatDue(state.setup_repeats) == UINT64_MAX);
        for (const LineLimit* limit :
             {&state.lines.unrecognised, &state.lines.wad_request, &state.lines.join_again})
            FUZZ_CHECK(Con_ReportDue(*limit) == UINT64_MAX);
        return;
    }
    FUZZ_CHECK(wait <= kAwaitMilliseconds);
    if (state.settings.idle_limit_seconds == 0) {
        if (after_pass) FUZZ_CHECK(wait > 0);
        return;
    }
    uint64_t limit = static_cast<uint64_t>(state.settings.idle_limit_seconds) * 1000;
    if (!state.loop.in_game) {
        for (int s = 0; s < kMaxSlots; ++s)
            if (state.slots[s].state != PS_FREE)
                FUZZ_CHECK(fake::Now() + wait <= std::max(fake::Now(), heard_[s] + limit) + 1000);
        if (after_pass) FUZZ_CHECK(wait > 0);
        return;
    }
    int64_t low = Low();
    for (int s = 0; s < kMaxSlots; ++s) {
        const PlayerSlot& slot = state.slots[s];
        if (slot.state != PS_PLAYING || slot.quit_tic != INT_MAX) continue;
        if (state.relay[s].next_expected != low) continue;
        FUZZ_CHECK(fake::Now() + wait <= std::max(fake::Now(), heard_[s] + limit) + 1000);
    }
    if (after_pass) FUZZ_CHECK(wait > 0);
}

// Time passes in I_AwaitPacket: the drain before it ends in a pass, and the
// server's own wait ends in a pass each time it runs out first.
void Run::Wait(uint64_t milliseconds) {
    if (milliseconds == 0) return;
    bool after_pass = passes_ > 0 && !undrained_ && last_pass_at_ == fake::Now();
    if (undrained_) {
        Pass();
        after_pass = true;
    }
    uint64_t end = fake::Now() + milliseconds;
    while (!state.loop.exit_requested && passes_ < kMaxPassesPerInput) {
        uint32_t wait = LoopAwaitMilliseconds(state);
        CheckWait(wait, after_pass);
        if (fake::Now() + wait > end) break;
        fake::AdvanceClock(wait);
        Pass();
        after_pass = true;
    }
    if (fake::Now() < end) fake::AdvanceClock(end - fake::Now());
}

void Run::CheckServerTics(const Sent& sent) {
    const std::vector<uint8_t>& p = sent.bytes;
    FUZZ_CHECK(state.loop.in_game);
    FUZZ_CHECK(p.size() > SERVER_TICS_GROUPS);
    bool to_player = false;
    for (const PlayerSlot& slot : state.slots)
        if (slot.state == PS_PLAYING && slot.channel == sent.channel) to_player = true;
    FUZZ_CHECK(to_player);

    int32_t first = GetI32(p, OFS_TIC);
    int count = p[SERVER_TICS_COUNT];
    FUZZ_CHECK(first >= 0);
    FUZZ_CHECK(count >= 1 && count <= kMaxTicsPerPacket);
    FUZZ_CHECK(int64_t{first} + count - 1 <= INT_MAX);
    size_t at = SERVER_TICS_GROUPS;
    for (int i = 0; i < count; ++i) {
        int32_t t = first + i;
        FUZZ_CHECK(at < p.size());
        size_t group_start = at;
        size_t k = p[at++];
        FUZZ_CHECK(k <= kMaxSlots);
        FUZZ_CHECK(HasBytes(p.size(), at, k * kServerTicsEntryLength));
        int previous = -1;
        bool present[kMaxSlots] = {};
        for (size_t e = 0; e < k; ++e, at += kServerTicsEntryLength) {
            int j = p[at];
            FUZZ_CHECK(j < kMaxSlots && j > previous);
            previous = j;
            present[j] = true;
            TicCommand cmd;
            std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at + 1), kTicCommandLength,
                        cmd.begin());
            const PlayerSlot& slot = state.slots[j];
            bool held = false;
            auto d = delivered_[j].find(t);
            if (d != delivered_[j].end())
                held = std::find(d->second.begin(), d->second.end(), cmd) != d->second.end();
            // A departing player's last tic may go out before it arrives.
            bool zero_last =
                slot.quit_tic != INT_MAX && t == slot.quit_tic - 1 && cmd == TicCommand{};
            FUZZ_CHECK(held || zero_last);
        }
        for (int j = 0; j < kMaxSlots; ++j) {
            const PlayerSlot& slot = state.slots[j];
            bool relayed_here = slot.join_tic <= t && t < slot.quit_tic;
            FUZZ_CHECK(relayed_here == present[j]);
        }
        std::vector<uint8_t> group(p.begin() + static_cast<std::ptrdiff_t>(group_start),
                                   p.begin() + static_cast<std::ptrdiff_t>(at));
        auto [it, inserted] = relayed_.emplace(t, group);
        FUZZ_CHECK(inserted || it->second == group);
    }
    FUZZ_CHECK(at == p.size());
}

void Run::CheckSent(std::vector<fake::Sent> sent) {
    for (fake::Sent& s : sent) {
        FUZZ_CHECK(!s.bytes.empty() && s.bytes.size() <= kMaxPacketLength);
        FUZZ_CHECK(s.bytes.size() >= 2);
        CheckAnswer(s);
        uint8_t type = s.bytes[OFS_TYPE];
        if (s.channel < 0) FUZZ_CHECK(type == PKT_WAD);
        switch (type) {
            case PKT_SETUP: {
                FUZZ_CHECK(s.bytes.size() >= kSetupMinLength);
                int you = s.bytes[SETUP_RECORD + SR_YOUR_PLAYER];
                FUZZ_CHECK(you < kMaxSlots);
                FUZZ_CHECK(state.slots[you].state != PS_FREE);
                FUZZ_CHECK(state.slots[you].channel == s.channel);
                break;
            }
            case PKT_SERVER_TICS: CheckServerTics({s.channel, s.bytes}); break;
            case PKT_GO:
            case PKT_RESEND:
            case PKT_BACKOFF: FUZZ_CHECK(s.bytes.size() == kHeaderLength); break;
            default: break;
        }
        log.push_back({s.channel, std::move(s.bytes)});
    }
}

void Run::CheckState() {
    const SlotTable& slots = state.slots;
    const LoopState& loop = state.loop;
    for (int s = 0; s < kMaxSlots; ++s) {
        FUZZ_CHECK(slots[s].state >= PS_FREE && slots[s].state <= PS_PLAYING);
        if (slots[s].state == PS_FREE) continue;
        FUZZ_CHECK(s < state.settings.player_count);
        FUZZ_CHECK(slots[s].channel >= 0 && slots[s].channel < kMaxChannels);
        for (int o = s + 1; o < kMaxSlots; ++o)
            if (slots[o].state != PS_FREE) FUZZ_CHECK(slots[o].channel != slots[s].channel);
        if (slots[s].state == PS_PLAYING) {
            FUZZ_CHECK(loop.in_game);
            FUZZ_CHECK(slots[s].join_tic == 0);
            FUZZ_CHECK(slots[s].quit_tic >= 0);
        }
    }
    FUZZ_CHECK(loop.players_in >= 0 && loop.players_in <= kMaxSlots);
    // Before the game players_in counts the confirmed slots; during it the
    // players who have not left.
    int counted = 0;
    for (const PlayerSlot& slot : slots)
        counted += loop.in_game ? slot.state == PS_PLAYING && slot.quit_tic == INT_MAX
                                : slot.state == PS_CONFIRMED;
    FUZZ_CHECK(loop.players_in == counted);
    FUZZ_CHECK(loop.confirm_countdown >= 0 && loop.confirm_countdown <= 100);
    if (state.settings.slots_per_host > 0) {
        for (int s = 0; s < kMaxSlots; ++s) {
            if (slots[s].state == PS_FREE) continue;
            int same = 0;
            for (int o = 0; o < kMaxSlots; ++o)
                same +=
                    slots[o].state != PS_FREE && HostKey(fake::BoundAddress(slots[o].channel)) ==
                                                     HostKey(fake::BoundAddress(slots[s].channel));
            FUZZ_CHECK(same <= state.settings.slots_per_host);
        }
    }
    FUZZ_CHECK(loop.highest_low >= 0);
    FUZZ_CHECK(!was_in_game_ || loop.in_game);
    if (loop.in_game && !was_in_game_) {
        was_in_game_ = true;
        slots_at_start_ = slots;
        for (uint64_t& heard : heard_) heard = fake::Now();  // every slot's silence starts now
    }
    // During the game joins and readiness are over: only quit tics move.
    if (loop.in_game) {
        for (int s = 0; s < kMaxSlots; ++s) {
            FUZZ_CHECK(slots[s].state == slots_at_start_[s].state);
            FUZZ_CHECK(slots[s].channel == slots_at_start_[s].channel);
            FUZZ_CHECK(slots[s].join_tic == slots_at_start_[s].join_tic);
        }
    }
    // A client may point its own next_to_send anywhere with PKT_RESEND (it
    // only hurts itself); what it delivers only ever moves next_expected up
    // from 0.
    for (const TicRelay& r : state.relay) FUZZ_CHECK(r.next_expected >= 0);
    if (loop.exit_requested) {
        FUZZ_CHECK(loop.in_game && loop.players_in == 0 && loop.exit_status == 0);
    }
}

void Run::Play(const uint8_t* data, size_t size) {
    fake::Reset();
    started_at_ = fake::Now();
    Reader in{data, size};
    uint8_t selector = in.Byte();
    ApplySettings(selector);
    bool timed = selector & 0x80;
    if (timed) {
        uint8_t limits = in.Byte();
        state.settings.idle_limit_seconds = 1 + limits % 4;
        state.settings.slots_per_host = (limits >> 2) % 4;
    }
    if (records_ != nullptr) {
        state.settings.records_directory = records_;
        OpenGameRecord(state, 0);
        FUZZ_CHECK(Recording(state.record));
    }
    int datagrams = 0;
    while (!in.Done() && datagrams < kMaxDatagramsPerInput && passes_ < kMaxPassesPerInput) {
        uint8_t control = in.Byte();
        if (timed) {
            Wait(in.Byte() * kWaitStepMilliseconds);
            if (state.loop.exit_requested) return;
        }
        int sender = control & 7;
        bool seal = !(control & 0x08);
        std::vector<uint8_t> datagram;
        if (control & 0x10) {
            datagram = BuildTemplate(in, sender);
        } else {
            size_t length = (in.Byte() | (size_t{in.Byte()} << 8)) % (kLargestDatagram + 1);
            length = std::min(length, in.size - in.at);
            datagram.assign(in.data + in.at, in.data + in.at + length);
            in.at += length;
        }
        ++datagrams;
        Deliver(std::move(datagram), seal, sender);
        if (state.loop.exit_requested) return;  // the process would end here
        for (int i = 0; i < kPassesAfter[control >> 5] && !state.loop.exit_requested; ++i) Pass();
        if (state.loop.exit_requested) return;
    }
    // The loop always ends a drain with a pass.
    Pass();
}

void Run::CheckRecord() {
    EndGameRecord(state, "", fake::Now());
    CloseRecord(state.record);
    std::vector<uint8_t> bytes;
    int error = 0;
    FUZZ_CHECK(ReadRecordFile(state.record.path.c_str(), bytes, error));
    unlink(state.record.path.c_str());
    LoadedRecord record = LoadRecord(bytes);
    FUZZ_CHECK(RecordComplete(record));
    FUZZ_CHECK(VerifyRecord(record).status == kToolOk);
    FUZZ_CHECK(record.tics.size() == relayed_.size());
    for (const TicEvent& tic : record.tics) {
        auto first = relayed_.find(tic.tic);
        FUZZ_CHECK(first != relayed_.end());
        std::vector<uint8_t> group{static_cast<uint8_t>(MaskSlots(tic.mask))};
        for (int s = 0; s < kMaxSlots; ++s) {
            if (((tic.mask >> s) & 1) == 0) continue;
            group.push_back(static_cast<uint8_t>(s));
            const TicCommand& c = tic.commands[static_cast<size_t>(s)];
            group.insert(group.end(), c.begin(), c.end());
        }
        FUZZ_CHECK(first->second == group);
    }
}

char records_folder[] = "/tmp/lumdra_fuzz_records.XXXXXX";

void RemoveRecordsFolder() { rmdir(records_folder); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceServerOutput();
    if (mkdtemp(records_folder) == nullptr) std::abort();
    std::atexit(RemoveRecordsFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs whose last byte is odd are played with a record kept, the rest
    // twice without, so both ways of running are fuzzed (every bit of the
    // first byte already chooses a setting).
    if (size > 0 && (data[size - 1] & 1) != 0) {
        Run recorded(0xA5, records_folder);
        recorded.Play(data, size);
        recorded.CheckRecord();
        return 0;
    }
    Run zeroed(0x00, nullptr);
    zeroed.Play(data, size);
    Run patterned(0xA5, nullptr);
    patterned.Play(data, size);
    // Bytes that never arrived must not change what the server does.
    FUZZ_CHECK(zeroed.log == patterned.log);
    FUZZ_CHECK(zeroed.state.loop.in_game == patterned.state.loop.in_game);
    FUZZ_CHECK(zeroed.state.loop.players_in == patterned.state.loop.players_in);
    for (int s = 0; s < kMaxSlots; ++s) {
        FUZZ_CHECK(zeroed.state.slots[s].state == patterned.state.slots[s].state);
        FUZZ_CHECK(zeroed.state.slots[s].quit_tic == patterned.state.slots[s].quit_tic);
        FUZZ_CHECK(zeroed.state.relay[s].next_expected == patterned.state.relay[s].next_expected);
        FUZZ_CHECK(zeroed.state.relay[s].next_to_send == patterned.state.relay[s].next_to_send);
    }
    return 0;
}
