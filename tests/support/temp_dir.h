// A folder of a test's own under /tmp, removed with everything in it when
// the object goes. `mode` opens it to others (tools a test runs as another
// user).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "lumdra-test", mode_t mode = 0700) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) return;
        path_ = name.data();
        chmod(path_.c_str(), mode);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }

    // The regular files in it, by name.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(path_, error))
            if (entry.is_regular_file()) out.push_back(entry.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};
