#pragma once
// The chores that work on the data outside the serve run: collect, verify and report.

#include <optional>

#include "base/error.h"
#include "config/effective.h"
#include "main/command_line.h"

namespace ostrel {

// Runs the subcommand when it is one of them; none otherwise. A verification that found
// something missing or unreadable ends the process with status 2 once its output is out.
[[nodiscard]] std::optional<Result<void>> run_data_command(const cmd::Subcommand& command,
                                                           const config::EffectiveSettings& settings);

}  // namespace ostrel
