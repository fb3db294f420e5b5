#pragma once
// What the service and the chores share inside the module.

#include <filesystem>
#include <optional>
#include <ostream>

#include "base/error.h"
#include "config/effective.h"
#include "platform/services.h"

namespace ostrel::unattended {

// This program's own path.
[[nodiscard]] Result<std::filesystem::path> this_program();

// Makes a folder the service or a chore writes in. Made by root for a systemd unit that runs
// as its own user, it is given to that user, who could not write in it otherwise.
[[nodiscard]] Result<void> make_folder_for_service(const std::filesystem::path& folder,
                                                   const config::EffectiveSettings& settings, bool systemd);

// Makes the service's user when missing, gives it what the store writes, keeps the secrets
// owner-only, and answers what the units may write. Under systemd, as root.
[[nodiscard]] Result<platform::Confinement> hand_to_service_user(platform::ServiceManager& services, std::ostream& out,
                                                                 const config::EffectiveSettings& settings,
                                                                 const std::optional<std::filesystem::path>& settings_file,
                                                                 const std::filesystem::path& log_folder);

}  // namespace ostrel::unattended
