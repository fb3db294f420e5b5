#pragma once
// Which runs of one archive a collection drops. The tiers count back from the reference
// moment (the moment the plan is made, to the second), not from the archive's newest run:
// every run for keep_all_days, then the newest of each calendar day, ISO week, calendar
// month and calendar year for their tiers' lengths, and nothing older. The newest run that
// reads as a time always survives; a run whose time does not read is never dropped.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/retention.h"

namespace ostrel::collect {

// A run's moment as retention reads it: days since 1970-01-01 (negative before) and seconds
// into that day. Compared day first.
struct RunInstant {
    std::int64_t day_number = 0;
    std::int64_t second_of_day = 0;
    friend auto operator<=>(const RunInstant&, const RunInstant&) = default;
};

// The date (and time of day, when there is one) at the start of the text; an offset or a
// fraction after the seconds is ignored. None when it does not read as a date.
[[nodiscard]] std::optional<RunInstant> parse_day_date(std::string_view text);

// The day `months` calendar months later (earlier when negative), the day of the month held
// to the length of the month reached.
[[nodiscard]] std::int64_t add_months(std::int64_t day, std::int64_t months);

// The policy `collect` uses: the tiers in effect with pruning on, or with --keep-everything
// the built-in tiers with pruning off.
[[nodiscard]] RetentionPolicy collect_policy(std::int64_t keep_all_days, std::int64_t daily_days,
                                             std::int64_t weekly_weeks, std::int64_t monthly_months,
                                             std::int64_t yearly_years, bool keep_everything);

// Positions in `run_times` (list order, ascending by text) of the runs to drop, ascending.
// `reference` is a UTC stamp such as 2025-06-15T12:00:00Z.
[[nodiscard]] std::vector<std::size_t> runs_to_drop(const RetentionPolicy& policy,
                                                    const std::vector<std::string>& run_times,
                                                    std::string_view reference);

}  // namespace ostrel::collect
