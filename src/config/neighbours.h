#pragma once
// The readers of neighbouring subsystems that the settings lean on, under the names the
// settings use.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"
#include "schedule/schedule.h"

namespace ostrel::config {

using DaySet = schedule::DaySet;
inline constexpr DaySet kMondayOnly{2};

// Why a stored admin password hash cannot be used, or none when it can.
[[nodiscard]] std::optional<std::string> password_hash_problem(std::string_view phc);

// Why a time zone name cannot be read, or none when it can.
[[nodiscard]] std::optional<std::string> time_zone_problem(std::string_view name);

// The days of a days text, or why it names none.
[[nodiscard]] Worded<DaySet> read_days(std::string_view text);

}  // namespace ostrel::config
