/*
 * Turns the block counts statvfs gives for a folder's volume into bytes.
 */
#include "platform/space.h"

#include <sys/statvfs.h>

#include "base/io_thread.h"
#include "platform/files.h"

namespace ostrel::platform {

tl::expected<DiskSpace, std::error_code> disk_free_space(const std::filesystem::path& folder) {
    OSTREL_ASSERT_NOT_IO_THREAD("a volume query");
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return tl::unexpected(last_error());
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // f_bavail leaves out blocks reserved for root; the casts widen before multiplying, so a
    // 32-bit count cannot overflow.
    return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

}  // namespace ostrel::platform
