#pragma once
// Exclusive whole-file locks, tried at once or waited for until a deadline. They are
// open-file-description locks: two handles in one process contend for them as two processes
// do, and the kernel drops a lock when its holder dies.

#include <chrono>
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

    // As try_lock, but when another handle holds the lock, blocks until it is released or
    // `deadline` has passed (then resource_unavailable_try_again). The wait is the kernel's:
    // the waiter wakes when the holder lets go, not on a timer.
    [[nodiscard]] static IoResult<FileLock> lock_until(const fs::path& path,
                                                       std::chrono::steady_clock::time_point deadline);

    // As try_lock, but never creates `path`: ENOENT when it is missing.
    [[nodiscard]] static IoResult<FileLock> try_lock_existing(const fs::path& path);

    // Locks the file `file` (open for writing) for as long as that handle stays open, so that
    // any other handle's try_lock of it answers held. For a file being written that another
    // process could otherwise take for a leftover.
    [[nodiscard]] static IoResult<void> hold(const File& file);

    // Whether the error from try_lock means "someone else holds it".
    [[nodiscard]] static bool is_held(const std::error_code& ec);

    [[nodiscard]] bool held() const { return file_.is_open(); }
    // Whether the file at `path` now is the very file this lock holds (false when another file
    // has taken the name, or none is there): a folder put back as a copy at the same place holds
    // a file of that name that nobody has locked.
    [[nodiscard]] IoResult<bool> locks(const fs::path& path) const;
    // Replaces what the locked file holds with `text`, for whoever finds the lock held to read.
    [[nodiscard]] IoResult<void> set_note(std::string_view text);
    void release() { file_ = File(); }

private:
    explicit FileLock(File f) : file_(std::move(f)) {}
    File file_;
};

}  // namespace ostrel::platform
