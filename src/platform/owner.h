#pragma once
// Handing a file or folder to another user, as root does for a service that runs as its own.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace ostrel::platform {

// Makes `user` (and that user's group) the owner of `path`. The error is a sentence.
[[nodiscard]] tl::expected<void, std::string> give_to_user(const std::filesystem::path& path, const std::string& user);

}  // namespace ostrel::platform
