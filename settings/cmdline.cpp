#include "settings/cmdline.h"

int ParseCommandLine(int /*argc*/, char** /*argv*/, ServerSettings& /*settings*/) {
    return 0;
}
