#include "platform/process.h"

namespace ostrel::platform {

tl::expected<std::filesystem::path, std::error_code> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return tl::unexpected(ec);
    return path;
}

}  // namespace ostrel::platform
