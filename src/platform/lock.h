#pragma once
// Exclusive whole-file locks, tried without waiting. They are open-file-description locks:
// two handles in one process contend for them as two processes do, and the kernel drops a
// lock when its holder dies.

#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "platform/files.h"

namespace ostrel::platform {

class FileLock {
public:
    enum class Outcome { Taken, Held };

    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock() = default;  // closing the file releases the lock

    // Opens (creating when missing, mode 0644) and tries to lock `path` exclusively.
    // Answers the held lock, or std::errc::resource_unavailable_try_again when another
    // handle holds it, or the error that kept the file from being opened.
    [[nodiscard]] static IoResult<FileLock> try_lock(const fs::path& path);

    // Whether the error from try_lock means "someone else holds it".
    [[nodiscard]] static bool is_held(const std::error_code& ec);

    [[nodiscard]] bool held() const { return file_.is_open(); }
    // Replaces what the locked file holds with `text`, for whoever finds the lock held to read.
    [[nodiscard]] IoResult<void> set_note(std::string_view text);
    void release() { file_ = File(); }

private:
    explicit FileLock(File f) : file_(std::move(f)) {}
    File file_;
};

}  // namespace ostrel::platform
