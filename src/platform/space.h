#pragma once
// Room left on the volume that holds a folder.

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

namespace ostrel::platform {

struct DiskSpace {
    std::uint64_t free = 0;   // bytes this process may still use
    std::uint64_t total = 0;  // bytes of the whole file system
    bool operator==(const DiskSpace&) const = default;
};

// The free bytes available to this process and the total bytes of the file system holding
// `folder`, or the system's error.
[[nodiscard]] tl::expected<DiskSpace, std::error_code> disk_free_space(const std::filesystem::path& folder);

}  // namespace ostrel::platform
