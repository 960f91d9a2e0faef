// The tic relay: per-slot command history and counters, the PKT_CLIENT_TICS
// and PKT_RESEND handlers, and the send phase that runs after each drain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/protocol.h"
#include "server/slots.h"

inline constexpr int kRingLength = 12;

struct TicRelay {
    std::array<TicCommand, kRingLength> ring{};
    int32_t next_expected = 0;   // all earlier tics have been received
    int32_t next_to_send = 0;    // next tic this slot's client will be sent
    int32_t backoff_debt = 0;    // lead of the client over what it is sent
};

using RelayTable = std::array<TicRelay, kMaxSlots>;

struct LoopState;
struct ServerSettings;

void HandleClientTics(std::span<uint8_t> buffer, size_t length, const SlotTable& slots,
                      RelayTable& relay, const LoopState& loop);

void HandleResend(std::span<uint8_t> buffer, size_t length, const SlotTable& slots,
                  RelayTable& relay, const LoopState& loop);

// Sends every playing client the tics all players have delivered.
void RunSendPhase(const ServerSettings& settings, SlotTable& slots, RelayTable& relay,
                  LoopState& loop);
