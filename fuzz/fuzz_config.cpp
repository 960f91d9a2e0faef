// Guards the configuration file reader: any bytes at all in the file named
// by -c. Reading must end (at the end of the file) without crashing, and it
// may only change the setup fields that configuration keys name: the skill,
// the compatibility level and option bytes 0 to 58. Everything else in the
// setup record, and option bytes 59 to 63, stay as they were.
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "net/protocol.h"
#include "console/console.h"
#include "settings/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceServerOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the verbosity, so the messages are formatted too.
    int verbosity = data[0] & 1;
    FILE* file = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
    if (file == nullptr) return 0;

    SetupRecord before;
    before.players = 3;
    before.your_player = 1;
    before.opt_e = 4;
    before.opt_l = 5;
    before.mode = 2;
    before.opt_t = 6;
    before.extra_tics = 7;
    before.wad_count = 8;
    before.wad_names = 9;
    SetupRecord after = before;
    ReadConfigFile(file, after, verbosity);
    std::fclose(file);

    FUZZ_CHECK(after.players == before.players);
    FUZZ_CHECK(after.your_player == before.your_player);
    FUZZ_CHECK(after.opt_e == before.opt_e);
    FUZZ_CHECK(after.opt_l == before.opt_l);
    FUZZ_CHECK(after.mode == before.mode);
    FUZZ_CHECK(after.opt_t == before.opt_t);
    FUZZ_CHECK(after.extra_tics == before.extra_tics);
    FUZZ_CHECK(after.wad_count == before.wad_count);
    FUZZ_CHECK(after.wad_names == before.wad_names);
    for (size_t i = kConfigKeyCount; i < kGameOptionCount; ++i)
        FUZZ_CHECK(after.game_options[i] == before.game_options[i]);
    return 0;
}
