#pragma once
// The one wording of times and spans, the reading of times kept as text, the display time
// zone and the calendar arithmetic behind them. Times are whole seconds since 1970-01-01 UTC.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace date {
class time_zone;
}

namespace ostrel::time_words {

// How long ago: "just now", "5 minutes ago", "yesterday", "3 days ago".
[[nodiscard]] std::string ago_words(std::uint64_t span);
// How long from now: "any minute now", "in 5 minutes", "tomorrow", "in 3 days".
[[nodiscard]] std::string until_words(std::uint64_t span);
// A length of time: "0 seconds", "1 minute", "2 hours 2 minutes"; no unit above the hour.
[[nodiscard]] std::string duration_words(std::uint64_t span);

// A stored time: decimal seconds (an optional "+"), or a UTC stamp whose first 19 characters
// are read (the rest ignored). White space around it is allowed. None for anything else and
// for moments before 1970.
[[nodiscard]] std::optional<std::uint64_t> parse_stored_time(std::string_view text);
// The bytes [start, end) as a signed decimal with an optional sign; none for an empty slice,
// one cut inside a character, a sign alone, a non-digit or an overflow.
[[nodiscard]] std::optional<std::int64_t> parse_i64_slice(std::string_view text, std::size_t start,
                                                          std::size_t end);
// A text of plain decimal seconds (an optional "+", no blanks) as its UTC stamp; any other
// text unchanged.
[[nodiscard]] std::string stored_time_text(std::string_view text);
// 2025-03-01T07:05:09Z; the year has at least four digits.
[[nodiscard]] std::string utc_stamp(std::uint64_t time);
[[nodiscard]] std::string now_utc_stamp(const Clock& clock = SystemClock::instance());

// 1234567 as 1,234,567; -1234567 as -1,234,567.
[[nodiscard]] std::string group_digits(std::int64_t n);

struct Civil {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1-12
    unsigned day = 1;    // 1-31
    friend bool operator==(const Civil&, const Civil&) = default;
};
// Proleptic Gregorian; a day past the month's end counts on into the next month.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
[[nodiscard]] Civil civil_from_days(std::int64_t days);

// The zone times are shown in: the machine's own, or one zone of the IANA database.
class DisplayZone {
public:
    [[nodiscard]] static DisplayZone machine() { return DisplayZone(); }
    [[nodiscard]] bool is_machine() const { return zone_ == nullptr; }
    [[nodiscard]] const date::time_zone* zone() const { return zone_; }
    // The IANA name; empty for the machine's zone.
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    friend Worded<DisplayZone> parse_time_zone(std::optional<std::string_view>);
    DisplayZone() = default;
    DisplayZone(const date::time_zone* z, std::string name) : zone_(z), name_(std::move(name)) {}
    const date::time_zone* zone_ = nullptr;
    std::string name_;
};

// None, blank or "local" (any case) is the machine's zone; else an exact IANA name.
[[nodiscard]] Worded<DisplayZone> parse_time_zone(std::optional<std::string_view> value);
// Fills the process-wide display zone once; a later call's zone is dropped. Fails with the
// message of parse_time_zone and changes nothing.
[[nodiscard]] Worded<void> set_time_zone(std::optional<std::string_view> value);
// The process-wide display zone; the machine's when none was set.
[[nodiscard]] const DisplayZone& display_zone();

// "%Y-%m-%d %H:%M:%S %Z" in the zone: a named zone shows its abbreviation (CET), the
// machine's zone its offset (+01:00). A time past the year 262143 gives its UTC stamp.
[[nodiscard]] std::string local_time_text(std::uint64_t time, const DisplayZone& zone);
[[nodiscard]] std::string local_time_text(std::uint64_t time);

// A moment as schedules need it, in the display zone.
struct LocalClock {
    std::string date;  // %Y-%m-%d
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t weekday = 0;  // 0 Sunday to 6 Saturday
};
[[nodiscard]] LocalClock local_clock(std::uint64_t time, const DisplayZone& zone);
[[nodiscard]] LocalClock local_clock(std::uint64_t time);

// A stored time as the local date and time with how long ago, "(... ago)"; a text that does
// not read comes back unchanged.
[[nodiscard]] std::string stamp_with_ago(std::string_view text, const DisplayZone& zone,
                                         const Clock& clock);
[[nodiscard]] std::string stamp_with_ago(std::string_view text);

}  // namespace ostrel::time_words
