// Guards the command line: whatever arguments the server is started with,
// ParseCommandLine must neither crash nor end the process itself; it
// returns 0 to go on or the exit status start-up ends with, and when it says
// go on, the settings are ones the rest of the server can live with.
//
// An input is split at its zero bytes into argv[1..]. File names given to -c
// are looked up in a scratch folder holding one small configuration file
// ("game.cfg") and a folder ("dir"); every '/' in the input becomes '_', so
// the parser can never be sent into a device or a pipe that never ends.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "net/protocol.h"
#include "console/console.h"
#include "settings/cmdline.h"

namespace {

constexpr size_t kMaxArguments = 64;

char scratch[] = "/tmp/lumdra_fuzz_cmdline.XXXXXX";

void RemoveScratchFolder() {
    if (chdir("/") != 0) return;
    std::string folder = scratch;
    unlink((folder + "/game.cfg").c_str());
    rmdir((folder + "/dir").c_str());
    rmdir(folder.c_str());
}

void MakeScratchFolder() {
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) std::abort();
    atexit(RemoveScratchFolder);
    FILE* cfg = std::fopen("game.cfg", "w");
    if (cfg == nullptr) std::abort();
    std::fputs("comp_telefrag 1\ndefault_skill 4\ndefault_compatibility_level -1\n"
               "NOSUCHCONFIGITEM 7\nmonkeys\n 300\n",
               cfg);
    std::fclose(cfg);
    mkdir("dir", 0700);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceServerOutput();
    MakeScratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1, "lumdra_server");
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\0') {
            words.push_back(word);
            word.clear();
            if (words.size() > kMaxArguments) break;
        } else {
            word.push_back(c == '/' ? '_' : c);
        }
    }
    if (words.size() <= kMaxArguments && !word.empty()) words.push_back(word);

    size_t v_letters = 0;
    for (const std::string& w : words)
        for (char c : w) v_letters += c == 'v';

    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    ServerSettings settings;
    int status = ParseCommandLine(static_cast<int>(words.size()), argv.data(), settings);

    FUZZ_CHECK(status == 0 || status == -1);
    FUZZ_CHECK(settings.verbosity >= 0 && static_cast<size_t>(settings.verbosity) <= v_letters);
    FUZZ_CHECK(Con_Verbosity() == 0);  // the parser never sets the sink
    // After -h or -V start-up ends with status 0 and uses none of it.
    if (status != 0 || settings.info_only) return 0;

    // What start-up goes on with must fit the slot table, the relay and
    // every packet built from it.
    FUZZ_CHECK(settings.player_count >= 1 && settings.player_count <= kMaxSlots);
    FUZZ_CHECK(settings.setup.players == settings.player_count);
    FUZZ_CHECK(settings.extra_tics >= 0 && settings.extra_tics <= 127);
    FUZZ_CHECK(settings.idle_limit_seconds >= 0 && settings.idle_limit_seconds <= 3600);
    FUZZ_CHECK(settings.wads.size() <= 255);
    size_t setup_length = kSetupMinLength;
    for (const WadEntry& wad : settings.wads) {
        FUZZ_CHECK(wad.name.find(',') == std::string::npos);
        setup_length += wad.name.size() + 1;
        if (wad.url)
            FUZZ_CHECK(kHeaderLength + wad.name.size() + 1 + wad.url->size() + 1 <=
                       kMaxPacketLength);
    }
    FUZZ_CHECK(setup_length <= kMaxPacketLength);
    return 0;
}
