// The loop's state: every record the server keeps, owned by ServerMain for
// the life of the loop and handed to whatever touches it. Handler headers
// include this, not server/loop.h.
#pragma once

#include <array>
#include <cstdint>

#include "console/limits.h"
#include "net/protocol.h"
#include "server/budget.h"
#include "server/relay.h"
#include "server/service.h"
#include "server/slots.h"
#include "settings/settings.h"

// Values that live as long as the loop.
struct LoopState {
    bool in_game = false;            // set once when the game begins
    int players_in = 0;              // confirmed in the window; then players still in
    int confirm_countdown = 0;       // passes left in the confirmation window
    uint64_t confirm_opened_ms = 0;  // when the window last opened
    int32_t highest_low = 0;         // highest lowest-tic seen (send phase)
    uint32_t status_counter = 0;     // passes, for the periodic status line
    // The letters of the status line last printed before the game; a
    // scheduled line then is printed only when they have changed.
    std::array<char, kMaxSlots> status_shown{};
    bool exit_requested = false;  // a handler has asked the process to end
    int exit_status = 0;
    // For the "Game over:" line. Its counters all cover the whole run, from
    // start-up, as the bad-checksum count does (CountDatagram gives the
    // rules); only the time and the tics are the game's.
    uint64_t game_start_ms = 0;       // when the game began
    int game_players = 0;             // players the game began with
    uint32_t resends_served = 0;      // PKT_RESEND honoured in the game
    uint32_t stranger_datagrams = 0;  // dropped: from an address that holds no slot
    uint64_t answers_held_back = 0;   // over the reply budget, or the resend bound in the game
    // This pass handled a datagram from an address that held a slot when
    // it arrived. Only such passes run the confirmation window down and
    // count for the status line, so strangers' traffic cannot drive either.
    bool heard_player = false;
};

// Lines any sender can cause at will, each kind rate-limited on its own.
struct ChattyLines {
    LineLimit unrecognised;  // unknown packet types
    LineLimit wad_request;   // wad requests and the URLs sent
    LineLimit join_again;    // joins repeated by a slot holder
};

// The second PKT_SETUP of a join's answer is not slept for: it is due
// kSetupRepeatMs after the first and the loop sends it then, serving
// others meanwhile. The clock counts whole milliseconds, so one more than
// the pause makes sure a full pause lies between the two.
inline constexpr uint64_t kSetupRepeatMs = 10 + 1;
inline constexpr int kMaxSetupRepeats = 16;

struct SetupRepeat {
    uint64_t due_ms = 0;
    int slot = 0;
    int channel = 0;  // where the first went; the second goes there too
};

struct SetupRepeats {
    std::array<SetupRepeat, kMaxSetupRepeats> pending{};
    int count = 0;  // pending[0 .. count-1], in the order they fall due
};

struct ServerState {
    ServerSettings settings;
    SlotTable slots;
    RelayTable relay;
    LoopState loop;
    ServiceStatus service;
    ReplyBudget budget;
    ChattyLines lines;
    SetupRepeats setup_repeats;  // second setups of joins, due shortly
    // Kept from pass to pass rather than made anew: handlers build replies
    // in it and read only what was received.
    std::array<uint8_t, kMaxPacketLength> receive_buffer;
};

// The loop waits at most this long for a datagram (less during the game
// when an idle limit is set).
inline constexpr uint32_t kAwaitMilliseconds = 120000;

// Pause between the two sends of a repeated packet.
inline constexpr uint32_t kRepeatPauseMicroseconds = 10000;
