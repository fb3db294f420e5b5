#pragma once
// Handing a file or folder to another user, as root does for a service that runs as its own.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::platform {

// Makes `user` (and that user's group) the owner of `path` itself, a symbolic link as the
// link. The error is a sentence.
[[nodiscard]] Worded<void> give_to_user(const std::filesystem::path& path, const std::string& user);
// The same for `path` and everything under it, without following symbolic links.
[[nodiscard]] Worded<void> give_tree_to_user(const std::filesystem::path& path,
                                           const std::string& user);

// The names of the user and the group this process runs as; the numbers when they have none.
[[nodiscard]] std::string own_user_name();
[[nodiscard]] std::string own_group_name();

}  // namespace ostrel::platform
