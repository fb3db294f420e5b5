#pragma once
// What the module's files share among themselves.

#include <filesystem>

#include "platform/lock.h"

namespace ostrel::feed {

// The lock a writer of one of the folder's files holds from writing its .part file to the
// rename, across processes; waits up to ten seconds for another holder.
[[nodiscard]] platform::IoResult<platform::FileLock> hold_write_lock(const std::filesystem::path& lock_file);

}  // namespace ostrel::feed
