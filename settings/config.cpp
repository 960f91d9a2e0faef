#include "settings/config.h"

#include <cstdlib>
#include <cstring>

#include "console/console.h"

// clang-format off
const std::array<std::string_view, kConfigKeyCount> kConfigKeys = {
    "monsters_remember",     // 0
    kNoSuchConfigItem,       // 1
    "weapon_recoil",         // 2
    kNoSuchConfigItem,       // 3
    kNoSuchConfigItem,       // 4
    "player_bobbing",        // 5
    kNoSuchConfigItem,       // 6  (-r)
    kNoSuchConfigItem,       // 7  (-f)
    kNoSuchConfigItem,       // 8  (-n)
    "demo_insurance",        // 9
    kNoSuchConfigItem,       // 10 (start time stamp, 10..13)
    kNoSuchConfigItem,       // 11
    kNoSuchConfigItem,       // 12
    kNoSuchConfigItem,       // 13
    "monster_infighting",    // 14
    "player_helpers",        // 15
    kNoSuchConfigItem,       // 16
    kNoSuchConfigItem,       // 17
    kNoSuchConfigItem,       // 18
    kNoSuchConfigItem,       // 19
    "monster_backing",       // 20
    "monster_avoid_hazards", // 21
    "monster_friction",      // 22
    "help_friends",          // 23
    "dog_jumping",           // 24
    "monkeys",               // 25
    "comp_telefrag",         // 26
    "comp_dropoff",          // 27
    "comp_vile",             // 28
    "comp_pain",             // 29
    "comp_skull",            // 30
    "comp_blazing",          // 31
    "comp_doorlight",        // 32
    "comp_model",            // 33
    "comp_god",              // 34
    "comp_falloff",          // 35
    "comp_floors",           // 36
    "comp_skymap",           // 37
    "comp_pursuit",          // 38
    "comp_doorstuck",        // 39
    "comp_staylift",         // 40
    "comp_zombie",           // 41
    "comp_stairs",           // 42
    "comp_infcheat",         // 43
    "comp_zerotags",         // 44
    "comp_moveblock",        // 45
    "comp_respawn",          // 46
    "comp_sound",            // 47
    "comp_666",              // 48
    "comp_maskedanim",       // 49
    "comp_ouchface",         // 50
    "comp_maxhealth",        // 51
    "comp_translucency",     // 52
    kNoSuchConfigItem,       // 53
    kNoSuchConfigItem,       // 54
    "comp_ledgeblock",       // 55
    "comp_friendlyspawn",    // 56
    "comp_voodooscroller",   // 57
    "comp_reservedlineflag", // 58
};
// clang-format on

int ParseNumber(const char* text) {
    // The cast keeps the low 32 bits of what strtol gives.
    return static_cast<int>(strtol(text, nullptr, 10));
}

// `report`: each accepted setting is told on stdout.
static void ApplySetting(const char* key, int value, SetupRecord& setup, bool report) {
    std::string_view k = key;
    if (k == "default_skill") {
        if (report) Con_Out(0, "config file sets default_skill to %d\n", value);
        setup.skill = LowByteMinusOne(value);
        return;
    }
    if (k == "default_compatibility_level") {
        if (report) Con_Out(0, "config file sets compatibility_level to %d\n", value);
        setup.compatibility_level = value == -1 ? 21 : LowByte(value);
        return;
    }
    // Every match counts: the placeholder stands at sixteen indexes.
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
        if (kConfigKeys[i] != k) continue;
        if (report) Con_Out(0, "config file sets %s to %d\n", key, value);
        setup.game_options[i] = LowByte(value);
    }
}

void ReadConfigFile(FILE* file, SetupRecord& setup, int verbosity) {
    // A key of up to 79 non-blank characters, white space (line ends
    // included, so a key alone on its line takes the next non-blank line as
    // its value), up to 99 characters to the line end, then every white
    // space character that follows.
    char key[80];
    char value[100];
    for (;;) {
        int items = fscanf(file, "%79s %99[^\n]\n", key, value);
        if (items == EOF) break;
        if (items < 2) {
            // Only a key before the end of the file (or a read error).
            if (feof(file) || ferror(file)) break;
            continue;
        }
        ApplySetting(key, ParseNumber(value), setup, verbosity >= 1);
    }
}
