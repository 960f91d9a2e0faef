// PKT_JOIN: gives the client a slot and answers with PKT_SETUP twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/state.h"

// Builds the PKT_SETUP for `slot` into `out`; returns its length.
size_t BuildSetupPacket(std::span<uint8_t> out, const ServerSettings& settings, int slot);

// `d` is at least kJoinLength bytes (the dispatch drops shorter); its
// buffer is reused for the reply. A slot given to a new player starts with
// a fresh relay, so nothing an earlier holder sent before pulling out is
// taken for the new player's. Only slots below the player count are given.
// Every answer draws on the reply budget: a join over it is neither
// answered nor granted (held back). A repeated join's line is rate-limited
// by lines.join_again.
HandlerOutcome HandleJoin(const Datagram& d, ServerState& state);
