#pragma once
// Waiting for a file another process writes, such as a script the test started.

#include <chrono>
#include <filesystem>
#include <thread>

namespace ostrel::test {

// Whether the file is there and not empty within about ten seconds.
inline bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 2000; ++i) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace ostrel::test
