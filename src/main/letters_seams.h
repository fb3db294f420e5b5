#pragma once
// How the letters reach the running store and the chores above them: the summarize command,
// the serve run's letters run, hourly look and quiet-computer pass, and the one call the
// client API makes when a run is recorded.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "config/effective.h"
#include "letters/letters.h"
#include "main/command_line.h"
#include "serve/serve.h"

namespace ostrel {

// The dashboard's figures and its attention list as the store's letter reads them.
[[nodiscard]] std::pair<summary::StoreFigures, summary::StoreNeeds> letter_store_parts(
    const report::StoreOverview& overview, Activity* activity, const std::filesystem::path& root, bool plain_http);

// What the letters need of a serving store.
[[nodiscard]] letters::StoreLink store_link_of(const serve::ServeState& state, const std::filesystem::path& root);

[[nodiscard]] Result<void> run_summarize_command(const cmd::Summarize& command,
                                                 const config::EffectiveSettings& settings);

// Fills the serve run's hooks of the letters run, the hourly look and the quiet letters.
void fill_letter_hooks(serve::ServeHooks& hooks);

}  // namespace ostrel
