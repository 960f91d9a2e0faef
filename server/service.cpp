#include "server/service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "console/console.h"
#include "net/transport.h"
#include "server/idle.h"
#include "server/state.h"

namespace {

// snprintf's result as the length of what it wrote into `size` bytes.
size_t Written(int n, size_t size) {
    return static_cast<size_t>(std::clamp<int>(n, 0, static_cast<int>(size) - 1));
}

struct Counts {
    int joined = 0;  // not free
    int ready = 0;   // ready or confirmed
    int confirmed = 0;
};

Counts CountSlots(const SlotTable& slots) {
    Counts counts;
    for (const PlayerSlot& slot : slots) {
        counts.joined += slot.state != PS_FREE;
        counts.ready += slot.state == PS_READY || slot.state == PS_CONFIRMED;
        counts.confirmed += slot.state == PS_CONFIRMED;
    }
    return counts;
}

// The state's name for programs.
const char* StateName(const LoopState& loop, bool confirming) {
    if (loop.in_game) return "in-game";
    return confirming ? "confirming" : "waiting";
}

// STATUS=<text>, then the machine-readable fields, into `out`; returns its length.
size_t FormatStatus(std::span<char> out, const ServerState& state, uint64_t now) {
    const LoopState& loop = state.loop;
    int expected = state.settings.player_count;
    Counts counts = CountSlots(state.slots);
    const ServiceStatus& service = state.service;
    char text[128];
    int players = counts.joined;
    // Everyone gone inside the window leaves nobody to confirm: the server
    // waits for players again.
    bool confirming = loop.confirm_countdown > 0 && counts.joined > 0;
    if (loop.in_game) {
        players = loop.players_in;
        int n = snprintf(text, sizeof text, "In game: %d player%s, tic %ld", players,
                         players == 1 ? "" : "s", static_cast<long>(loop.highest_low));
        uint64_t still = now - service.tic_moved_ms;
        int holder = SlotHoldingGameBack(state);
        if (service.watched_tic == loop.highest_low && still >= kStalledMilliseconds &&
            holder >= 0) {
            size_t at = Written(n, sizeof text);
            snprintf(text + at, sizeof text - at, ", waiting %llu s for player %d",
                     static_cast<unsigned long long>(still / 1000), holder);
        }
    } else if (confirming) {
        snprintf(text, sizeof text, "Confirming: %d of %d ready, %d confirmed", counts.ready,
                 expected, counts.confirmed);
    } else if (counts.ready > 0) {
        snprintf(text, sizeof text, "Waiting for players: %d of %d joined, %d ready", counts.joined,
                 expected, counts.ready);
    } else {
        snprintf(text, sizeof text, "Waiting for players: %d of %d joined", counts.joined,
                 expected);
    }
    int n = snprintf(out.data(), out.size(), "STATUS=%s\nX_LUMDRA_STATE=%s\nX_LUMDRA_PLAYERS=%d",
                     text, StateName(loop, confirming), players);
    return Written(n, out.size());
}

// Notes when the game's lowest tic last moved on.
void WatchTic(ServiceStatus& service, const LoopState& loop, uint64_t now) {
    if (!loop.in_game) {
        service.watched_tic = -1;
    } else if (loop.highest_low != service.watched_tic) {
        service.watched_tic = loop.highest_low;
        service.tic_moved_ms = now;
    }
}

// Keeps `message` as the last status sent.
void Remember(ServiceStatus& service, std::string_view message, uint64_t now) {
    size_t n = std::min(message.size(), service.last_status.size() - 1);
    std::memcpy(service.last_status.data(), message.data(), n);
    service.last_status[n] = '\0';
    service.last_status_ms = now;
}

void SendStatus(ServiceStatus& service, std::string_view message, uint64_t now) {
    I_Notify(service.channel, message);
    Remember(service, message, now);
}

// The value of X_LUMDRA_STATE= in a status message.
std::string_view StateOf(std::string_view message) {
    constexpr std::string_view key = "\nX_LUMDRA_STATE=";
    size_t at = message.find(key);
    if (at == std::string_view::npos) return {};
    std::string_view rest = message.substr(at + key.size());
    return rest.substr(0, rest.find('\n'));
}

std::string_view PlayersOf(std::string_view message) {
    constexpr std::string_view key = "\nX_LUMDRA_PLAYERS=";
    size_t at = message.find(key);
    return at == std::string_view::npos ? std::string_view{} : message.substr(at + key.size());
}

}  // namespace

void OpenServiceStatus(ServiceStatus& service) {
    service = ServiceStatus{};
    I_OpenNotify(service.channel);
    // Pinging every quarter period keeps the gap under half of it even when a
    // pass runs long (joins and the game start pause 10 ms a send). A period
    // of a few milliseconds is pinged every millisecond at most, so the loop
    // never spins.
    if (I_NotifyActive(service.channel) && service.channel.watchdog_usec > 0)
        service.ping_step_ms = std::max<uint64_t>(1, service.channel.watchdog_usec / 4000);
}

void ReportReady(ServerState& state, uint64_t now) {
    ServiceStatus& service = state.service;
    if (!I_NotifyActive(service.channel)) return;
    std::array<char, 320> status{};
    size_t n = FormatStatus(status, state, now);
    char message[352];
    int length =
        snprintf(message, sizeof message, "READY=1\n%.*s", static_cast<int>(n), status.data());
    I_Notify(service.channel, std::string_view(message, Written(length, sizeof message)));
    Remember(service, std::string_view(status.data(), n), now);
}

void ReportPass(ServerState& state, uint64_t now) {
    ServiceStatus& service = state.service;
    if (!I_NotifyActive(service.channel)) return;
    if (service.ping_step_ms > 0 && now - service.last_ping_ms >= service.ping_step_ms) {
        I_Notify(service.channel, "WATCHDOG=1");
        service.last_ping_ms = now;
    }
    WatchTic(service, state.loop, now);
    std::array<char, 320> status{};
    std::string_view message(status.data(), FormatStatus(status, state, now));
    std::string_view last(service.last_status.data());
    if (message == last) return;
    // In the game only the tic moves on every pass: that waits for its
    // second; a change of state or of the players goes out at once.
    bool same_shape = StateOf(message) == StateOf(last) && PlayersOf(message) == PlayersOf(last);
    if (state.loop.in_game && same_shape &&
        now - service.last_status_ms < kInGameStatusMilliseconds)
        return;
    SendStatus(service, message, now);
}

uint32_t ServiceAwaitMilliseconds(const ServerState& state, uint64_t now, uint32_t wait) {
    const ServiceStatus& service = state.service;
    if (!I_NotifyActive(service.channel)) return wait;
    // A pass without datagrams sends nothing; it only brings the status up
    // to date.
    if (state.loop.in_game) wait = std::min<uint32_t>(wait, kInGameStatusMilliseconds);
    if (service.ping_step_ms == 0) return wait;
    uint64_t due = service.last_ping_ms + service.ping_step_ms;
    uint64_t left = due > now ? due - now : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(wait, left));
}

void ReportGameOver(ServerState& state, const char* summary, uint64_t now) {
    const LoopState& loop = state.loop;
    char line[272];
    snprintf(line, sizeof line, "Game over: %s", summary);
    // The counts as the journal's fields, one entry per game served.
    char values[8][24];
    auto number = [&values](int i, unsigned long long v) {
        snprintf(values[i], sizeof values[i], "%llu", v);
        return values[i];
    };
    const JournalField fields[] = {
        {"MESSAGE_ID", kGameOverMessageId},
        {"LUMDRA_PORT", number(0, static_cast<unsigned long long>(state.settings.port))},
        {"LUMDRA_GAME_MS", number(1, now - loop.game_start_ms)},
        {"LUMDRA_TICS", number(2, static_cast<unsigned long long>(loop.highest_low))},
        {"LUMDRA_PLAYERS", number(3, static_cast<unsigned long long>(loop.game_players))},
        {"LUMDRA_RESENDS_SERVED", number(4, loop.resends_served)},
        {"LUMDRA_BAD_CHECKSUM", number(5, I_BadChecksumCount())},
        {"LUMDRA_STRANGERS", number(6, loop.stranger_datagrams)},
        {"LUMDRA_HELD_BACK", number(7, loop.answers_held_back)},
    };
    Con_Event(line, fields, static_cast<int>(std::size(fields)));

    ServiceStatus& service = state.service;
    if (!I_NotifyActive(service.channel)) return;
    char message[320];
    int n = snprintf(message, sizeof message, "STATUS=%s\nX_LUMDRA_STATE=over\nX_LUMDRA_PLAYERS=%d",
                     line, loop.players_in);
    SendStatus(service, std::string_view(message, Written(n, sizeof message)), now);
}

void ReportStopping(ServerState& state) { I_Notify(state.service.channel, "STOPPING=1"); }
