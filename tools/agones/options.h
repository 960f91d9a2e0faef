// lumdra_agones's own command line: long options first, then (after "--" or
// at the first argument that is not one of them) the server's options,
// passed on untouched.
#pragma once

#include <span>

struct AdapterOptions {
    // The SDK server's REST port on 127.0.0.1: --sdk-port, else
    // AGONES_SDK_HTTP_PORT, else 9358.
    int sdk_port = 9358;
    // WATCHDOG_USEC handed to the server, in seconds; it pings at least every
    // half of it and each ping becomes one Health call.
    int watchdog_seconds = 5;
    // How long Ready (and Shutdown) are retried while the SDK server does not
    // answer before giving up.
    int sdk_wait_seconds = 60;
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
