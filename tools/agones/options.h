// lumdra_agones's own command line: long options first, then (after "--" or
// at the first argument that is not one of them) the server's options,
// passed on untouched.
#pragma once

#include <span>

struct AdapterOptions {
    // The SDK server's REST port on 127.0.0.1: --sdk-port, else
    // AGONES_SDK_HTTP_PORT, else 9358.
    int sdk_port = 9358;
    // Milliseconds between Health calls (--health; --watchdog S is S/4). The
    // server is handed a watchdog of four times this, pings once a quarter
    // of it, and each ping becomes one Health call.
    int health_ms = 2500;
    // How long Ready (and Shutdown) are retried while the SDK server does not
    // answer before giving up.
    int sdk_wait_seconds = 60;
    // Seconds an Allocated GameServer may wait without a player (after the
    // allocation, or after its last player left) before it is shut down;
    // reserved counter places nobody took are released after as long. 0: no
    // limit.
    int no_show_seconds = 60;
    // Seconds from the allocation (or the first join) within which the game
    // must start, else the GameServer is shut down. 0: no limit.
    int lobby_seconds = 300;
    // On SIGTERM with a game running, how long it may play on before the
    // signal is passed on. 0: passed on at once.
    int drain_seconds = 0;
    // The Counter kept equal to the joined players (plus places reserved by
    // allocations); empty: none.
    char counter[64] = "players";
    // Allocate the GameServer itself when the first player joins.
    bool allocate = true;
    int verbosity = 0;
    bool help = false;
    bool version = false;
    // Index in argv of the first server argument (argc when there is none).
    int server_args = 0;
    // Why the command line was refused; empty when it was taken.
    char error[160] = {};
};

// Reads argv (argv[0] is the program); sdk_port_env is the value of
// AGONES_SDK_HTTP_PORT or null.
AdapterOptions ParseAdapterOptions(std::span<char* const> argv, const char* sdk_port_env);
