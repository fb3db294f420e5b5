#pragma once
// What the service and the chores share inside the module.

#include <filesystem>

#include "base/error.h"
#include "config/effective.h"

namespace ostrel::unattended {

// This program's own path.
[[nodiscard]] Result<std::filesystem::path> this_program();

// Makes a folder the service or a chore writes in. Made by root for a systemd unit that runs
// as its own user, it is given to that user, who could not write in it otherwise.
[[nodiscard]] Result<void> make_folder_for_service(const std::filesystem::path& folder,
                                                   const config::EffectiveSettings& settings, bool systemd);

}  // namespace ostrel::unattended
