#pragma once
// The summarize command, with what the letters read of the dashboard and the chore notes.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "config/effective.h"
#include "letters/letters.h"
#include "main/command_line.h"

namespace ostrel {

[[nodiscard]] Result<void> run_summarize_command(const cmd::Summarize& command,
                                                 const config::EffectiveSettings& settings);

}  // namespace ostrel
