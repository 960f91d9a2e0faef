// What a handler did with one datagram. Handlers only report; the loop
// counts every outcome in one place (CountDatagram in server/loop.cpp), so
// each counter of the "Game over:" line follows one rule.
#pragma once

#include <cstdint>

enum class Action : uint8_t {
    kTaken,     // taken in (a ready, a confirmation, tics stored); nothing sent
    kAnswered,  // the sender is answered: setup, wad reply, a resend asked of
                // it, or (a served PKT_RESEND) its tics sent again this pass
    kRelayed,   // passed on to every joined client (misc, quit)
    kHeldBack,  // a bound kept the answer back: the reply budget, the
                // resend bound or the slot's byte credit
    kDropped,   // nothing done; `drop` says why
};

// Why a datagram was dropped (or held back). The drop line at verbosity 4
// gives the details; this is what a counter or a recorder needs.
enum class Drop : uint8_t {
    kNone,
    kUntyped,          // too short to have a type byte
    kTooShort,         // shorter than its type's fixed fields
    kUnknownType,      // not a type the server takes
    kSlotOutOfRange,   // the slot byte names no slot
    kSlotFree,         // the slot it names is free
    kNotFromSlot,      // not from the address of the slot it names
    kGameBegun,        // a join or PKT_GO once the game has begun
    kGameFull,         // a join with no slot left
    kSlotsPerHost,     // a join from a host that holds as many slots as -H allows
    kNoChannel,        // a join whose sender no channel can be bound to
    kWadSlotNotFree,   // a wad request naming a slot that is not free
    kTicsTooShort,     // client tics shorter than the commands they count
    kTicsOld,          // client tics all received before
    kOverReplyBudget,  // held back: the reply budget
    kResendTooSoon,    // held back: the resend bound
    kOverSlotBytes,    // held back: the slot's byte credit (a resend, a misc)
    kResendPastSent,   // a resend from a tic past what the slot was sent
};

struct HandlerOutcome {
    Action action = Action::kTaken;
    Drop drop = Drop::kNone;
    // The slot the datagram concerned: the one a join got or was answered
    // for, or the slot byte of a datagram from its holder; -1 when none.
    int slot = -1;
    // A slot's state, channel or quit tic changed.
    bool slots_changed = false;
};

inline HandlerOutcome Dropped(Drop why, int slot = -1) {
    return {Action::kDropped, why, slot, false};
}
inline HandlerOutcome HeldBack(Drop why, int slot = -1) {
    return {Action::kHeldBack, why, slot, false};
}
