#include "server/relay.h"

#include "server/loop.h"

void HandleClientTics(std::span<uint8_t>, size_t, const SlotTable&, RelayTable&, const LoopState&) {}

void HandleResend(std::span<uint8_t>, size_t, const SlotTable&, RelayTable&, const LoopState&) {}

void RunSendPhase(const ServerSettings&, SlotTable&, RelayTable&, LoopState&) {}
