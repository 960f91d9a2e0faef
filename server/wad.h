// PKT_WAD: tells a client where to download one of the game's wad files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/slots.h"
#include "settings/settings.h"

void HandleWad(std::span<uint8_t> buffer, size_t length, const ServerSettings& settings,
               const SlotTable& slots);
