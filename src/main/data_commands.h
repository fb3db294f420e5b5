#pragma once
// The chores that work on the data outside the serve run: collect, verify and report.

#include "base/error.h"
#include "config/effective.h"
#include "main/command_line.h"

namespace ostrel {

// Runs the chore. A verification that found something missing or unreadable ends the process
// with status 2 once its output is out.
[[nodiscard]] Result<void> run_data_command(const cmd::Collect& command, const config::EffectiveSettings& settings);
[[nodiscard]] Result<void> run_data_command(const cmd::Report& command, const config::EffectiveSettings& settings);
[[nodiscard]] Result<void> run_data_command(const cmd::Verify& command, const config::EffectiveSettings& settings);

}  // namespace ostrel
