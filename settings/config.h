// The configuration file named by -c: key and value lines whose keys are
// game settings. Only the keys that belong in the SetupRecord are picked
// out; everything else is ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "net/protocol.h"

// The key whose line sets game_options[i] is kConfigKeys[i]. Indexes with no
// key of their own hold the placeholder, which is itself matched like a key.
inline constexpr std::string_view kNoSuchConfigItem = "NOSUCHCONFIGITEM";
inline constexpr size_t kConfigKeyCount = 59;
extern const std::array<std::string_view, kConfigKeyCount> kConfigKeys;

// Reads settings from `file` until its end (or a read error) into `setup`.
// Each accepted setting is reported on stdout when `verbosity` (the -v
// count read so far) is 1 or more.
void ReadConfigFile(FILE* file, SetupRecord& setup, int verbosity);

// A number as the command line and the configuration file read it: leading
// white space, an optional sign and decimal digits; anything after them is
// ignored and text with no digits gives 0. Beyond the 64-bit range it
// saturates; the low 32 bits of that are kept.
int ParseNumber(const char* text);

// The low 8 bits, as every byte of the setup record stores a number.
inline uint8_t LowByte(int value) { return static_cast<uint8_t>(static_cast<unsigned>(value)); }

// The low 8 bits of value - 1 (how a skill is stored), without overflow at INT_MIN.
inline uint8_t LowByteMinusOne(int value) {
    return static_cast<uint8_t>(static_cast<unsigned>(value) - 1u);
}
