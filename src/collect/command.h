#pragma once
// The `collect` command: the plan always, the sweep with --delete, the compaction with
// --compact, and the collection chore's notes when the whole store is swept.

#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "config/effective.h"

namespace ostrel::collect {

struct CollectCommand {
    std::optional<std::string> account;
    bool keep_everything = false;
    bool json = false;
    bool delete_ = false;
    bool compact = false;
};

// The tiers, grace period and threshold come from the settings in effect (the command's
// own options already merged into them).
[[nodiscard]] Result<void> run_collect(const config::EffectiveSettings& settings, const CollectCommand& command,
                                       std::ostream& out);

}  // namespace ostrel::collect
