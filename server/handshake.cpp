#include "server/handshake.h"

void HandleGo(std::span<uint8_t>, size_t, SlotTable&, LoopState&) {}

void RunPhaseChecks(const ServerSettings&, SlotTable&, LoopState&) {}
