#include "server/quits.h"

void HandleMisc(std::span<uint8_t>, size_t, const SlotTable&) {}

void HandleQuit(std::span<uint8_t>, size_t, SlotTable&, RelayTable&, LoopState&) {}
