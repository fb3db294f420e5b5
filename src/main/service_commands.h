#pragma once
// The `service` and `tasks` runs: the store's service and its weekly chores, on the system's
// service manager.

#include "base/error.h"
#include "config/effective.h"
#include "main/command_line.h"

namespace ostrel {

// Answers the process's exit status on success: 0, or for `service run` 3 when the store is to
// be started again and 1 when the serve run ended with an error (logged already).
[[nodiscard]] Result<int> run_service_command(const cmd::Service& command, const config::EffectiveSettings& settings);
[[nodiscard]] Result<void> run_tasks_command(const cmd::Tasks& command, const config::EffectiveSettings& settings);

}  // namespace ostrel
