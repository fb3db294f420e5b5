#pragma once
// Days of the week as people write them and as the store keeps them, and a weekly time.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::schedule {

// Seven weekday bits: bit 0 Sunday to bit 6 Saturday (the numbering of LocalClock's weekday).
struct DaySet {
    std::uint8_t bits = 0;

    [[nodiscard]] static constexpr DaySet every_day() { return {127}; }
    [[nodiscard]] static constexpr DaySet working_week() { return {62}; }
    [[nodiscard]] static constexpr DaySet weekend() { return {65}; }

    [[nodiscard]] constexpr bool has(unsigned weekday) const {
        return weekday < 7 && (bits >> weekday & 1U) != 0;
    }
    [[nodiscard]] constexpr bool empty() const { return (bits & 127U) == 0; }
    [[nodiscard]] constexpr bool is_daily() const { return (bits & 127U) == 127U; }
    friend constexpr bool operator==(DaySet, DaySet) = default;
};

// A weekly time: the days and a time of day.
struct Schedule {
    DaySet days;
    std::uint32_t hour = 0;    // 0-23
    std::uint32_t minute = 0;  // 0-59
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

// "mon, wed, fri", "weekdays", "daily", "Mondays and Thursdays" as a non-empty set, or a
// reason meant to follow the name of what was read ("summarize.days " + reason).
[[nodiscard]] Worded<DaySet> parse_days(std::string_view text);

// The kept form: "daily", or the day words Sunday first joined by ", "; empty for no day.
[[nodiscard]] std::string days_text(DaySet days);

// "every day at 07:05", "Mondays, Wednesdays, and Fridays at 18:30", "on no day".
[[nodiscard]] std::string schedule_words(const Schedule& s);

}  // namespace ostrel::schedule
