// A configuration file made from a string, read as the server reads one.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "net/protocol.h"
#include "settings/config.h"

// Reads `text` as a configuration file into `setup` (through a temporary
// file, so the reader sees a real stream).
inline void ReadConfigText(const std::string& text, SetupRecord& setup, int verbosity = 0) {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return;
    fwrite(text.data(), 1, text.size(), file);
    rewind(file);
    ReadConfigFile(file, setup, verbosity);
    fclose(file);
}
