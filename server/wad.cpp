#include "server/wad.h"

void HandleWad(std::span<uint8_t>, size_t, const ServerSettings&, const SlotTable&) {}
