#pragma once
// What `collect` prints: the plan, the sweep and the compaction, as text or as JSON
// indented by two spaces (no final newline on the JSON).

#include <string>

#include "collect/plan.h"
#include "collect/sweep.h"

namespace ostrel::collect {

// `acting` (--delete): the plan is what the sweep after it carries out, so it is not called a
// dry run and does not say that nothing was removed.
[[nodiscard]] std::string collection_plan_text(const CollectionPlan& plan, bool acting = false);
[[nodiscard]] std::string sweep_text(const SweepResult& sweep);
// Opens with its own empty line.
[[nodiscard]] std::string compaction_text(const CompactionResult& compaction, bool acted);
[[nodiscard]] std::string collection_plan_json(const CollectionPlan& plan);
[[nodiscard]] std::string sweep_json(const SweepResult& sweep);
[[nodiscard]] std::string compaction_json(const CompactionResult& compaction);

}  // namespace ostrel::collect
