// The command line: fills ServerSettings (and, through -c, reads a
// configuration file on the way).
#pragma once

#include "settings/settings.h"

// Applies argv to `settings` in order. Returns 0 to go on with start-up, or
// the exit status with which start-up must end. After -h or -V it returns 0
// with settings.info_only set: start-up ends there with status 0.
int ParseCommandLine(int argc, char** argv, ServerSettings& settings);
