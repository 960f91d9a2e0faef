// PKT_WAD: tells a client where to download one of the game's wad files.
#pragma once

#include "net/datagram.h"
#include "server/outcome.h"
#include "server/state.h"

// `d` is at least kWadRequestMinLength bytes (the dispatch drops shorter).
// Answers whoever asked, when the slot byte names a free slot and the reply
// budget has room (else held back); its line is rate-limited by
// lines.wad_request.
HandlerOutcome HandleWad(const Datagram& d, ServerState& state);
