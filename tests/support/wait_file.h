#pragma once
// Waiting for what another process or thread does: a file a script writes, a note a thread leaves.

#include <chrono>
#include <filesystem>
#include <thread>

namespace ostrel::test {

// Whether `cond` comes true within about ten seconds.
template <class F>
bool wait_for(F cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether the file is there and not empty within about ten seconds.
inline bool wait_for_file(const std::filesystem::path& path) {
    return wait_for([&] {
        std::error_code ec;
        return std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > 0;
    });
}

}  // namespace ostrel::test
