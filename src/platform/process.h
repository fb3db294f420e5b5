#pragma once
// The running process as the operating system knows it.

#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

namespace ostrel::platform {

// The path of the running program's own file.
[[nodiscard]] tl::expected<std::filesystem::path, std::error_code> current_executable();

}  // namespace ostrel::platform
