/*
 * Decides which runs of an archive are dropped, by calendar arithmetic on their time stamps.
 * parse_day_date turns a stamp into a day number and a second of the day; runs_to_drop lays the
 * policy's tiers end to end, backwards from the reference, and thins the runs in each. A stamp
 * that cannot be read leads to keeping, not dropping. No clock is read here: the caller hands in
 * the reference.
 */
#include "collect/retention.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "time_words/time_words.h"

namespace ostrel::collect {

namespace {

using time_words::civil_from_days;
using time_words::days_from_civil;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A field of `width` bytes at `at`: all digits, or "+" or "-" and digits (negative for "-").
std::optional<std::int64_t> field(std::string_view s, std::size_t at, std::size_t width) {
    std::int64_t v = 0;
    bool negative = false;
    // The length of s is not checked, so the caller has to know that at + width bytes are there. A
    // sign uses up one of them: "-5" in a width of 2 gives -5.
    for (std::size_t i = 0; i < width; ++i) {
        unsigned char c = static_cast<unsigned char>(s[at + i]);
        if (i == 0 && (c == '+' || c == '-')) {
            negative = c == '-';
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

// Whether a slice may begin or end at byte i: not inside a multi-byte character.
bool boundary(std::string_view s, std::size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask reduces to 0x80.
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// C++ division cuts towards zero, so -1 / 12 is 0; the 1 taken off for a remainder with differing
// signs makes it -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Tier lengths held to a range the day arithmetic cannot overflow; a negative one is empty.
std::int64_t held(std::int64_t n) { return std::clamp<std::int64_t>(n, 0, 1'000'000'000); }

struct IsoWeek {
    std::int64_t year;
    std::int64_t week;
};

// A week belongs to the year its Thursday falls in. Counting from 1970-01-01 as day 0, Monday
// 1969-12-29 is day -3: weekday 1, Thursday 0, so week 1 of 1970.
IsoWeek iso_week(std::int64_t day) {
    std::int64_t weekday = floor_div(day + 3, 7) * -7 + day + 3 + 1;  // Monday 1 .. Sunday 7
    std::int64_t thursday = day - weekday + 4;
    std::int64_t year = civil_from_days(thursday).year;
    std::int64_t week = (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
    return {year, week};
}

}  // namespace

std::optional<RunInstant> parse_day_date(std::string_view s) {
    if (s.size() < 10) return std::nullopt;
    if (!boundary(s, 10)) return std::nullopt;
    auto year = field(s, 0, 4);
    if (!year || s[4] != '-') return std::nullopt;
    auto month = field(s, 5, 2);
    if (!month || s[7] != '-') return std::nullopt;
    auto day = field(s, 8, 2);
    if (!day) return std::nullopt;
    // field can give negative numbers, so this has to come before the casts to unsigned.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    RunInstant out;
    out.day_number = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // Any other stamp counts as a date alone and keeps the default second_of_day. Bytes from 19 on
    // are not read. 01:02:03 gives 3723.
    if (s.size() >= 19 && (s[10] == 'T' || s[10] == ' ')) {
        for (std::size_t at : {11u, 13u, 14u, 16u, 17u, 19u}) {
            if (!boundary(s, at)) return std::nullopt;
        }
        auto h = field(s, 11, 2), m = field(s, 14, 2), sec = field(s, 17, 2);
        if (!h || !m || !sec) return std::nullopt;
        out.second_of_day = *h * 3600 + *m * 60 + *sec;
    }
    return out;
}

// Cuts the day to the length of the month reached: 31 January plus 1 gives 28 February, or 29 in a
// leap year. Going back 1 from January 2024 makes count 24287, which splits into year 2023 and
// month 12.
std::int64_t add_months(std::int64_t day, std::int64_t months) {
    time_words::Civil c = civil_from_days(day);
    std::int64_t count = c.year * 12 + (static_cast<std::int64_t>(c.month) - 1) + months;
    std::int64_t year = floor_div(count, 12);
    auto month = static_cast<unsigned>(count - year * 12 + 1);
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned length = lengths[month - 1];
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && leap) length = 29;
    return days_from_civil(year, month, std::min(c.day, length));
}

RetentionPolicy collect_policy(std::int64_t keep_all_days, std::int64_t daily_days, std::int64_t weekly_weeks,
                               std::int64_t monthly_months, std::int64_t yearly_years, bool keep_everything) {
    // With prune false, runs_to_drop returns before it looks at the tier lengths.
    if (keep_everything) return RetentionPolicy{false, 7, 30, 13, 24, 10};
    return RetentionPolicy{true, keep_all_days, daily_days, weekly_weeks, monthly_months, yearly_years};
}

std::vector<std::size_t> runs_to_drop(const RetentionPolicy& policy, const std::vector<std::string>& run_times,
                                      std::string_view reference) {
    std::vector<std::size_t> dropped;
    if (run_times.size() < 2 || !policy.prune) return dropped;
    auto ref = parse_day_date(reference);
    if (!ref) return dropped;

    std::vector<std::pair<RunInstant, std::size_t>> runs;
    for (std::size_t i = 0; i < run_times.size(); ++i) {
        // The index travels along because the sort loses the place in run_times. A run with an
        // unreadable time is left out here and so is kept.
        if (auto t = parse_day_date(run_times[i])) runs.emplace_back(*t, i);
    }
    if (runs.size() < 2) return dropped;
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    const std::int64_t sod = ref->second_of_day;
    // With tiers of 7, 30, 13, 24 and 10 and the reference on 2024-06-30, the bounds fall on
    // 2024-06-23, 2024-05-24, 2024-02-23, 2022-02-23 and 2012-02-23.
    const RunInstant b1{ref->day_number - held(policy.keep_all_days), sod};
    const RunInstant b2{b1.day_number - held(policy.daily_days), sod};
    const RunInstant b3{b2.day_number - 7 * held(policy.weekly_weeks), sod};
    const RunInstant b4{add_months(b3.day_number, -held(policy.monthly_months)), sod};
    const RunInstant b5{add_months(b4.day_number, -12 * held(policy.yearly_years)), sod};

    std::set<std::tuple<char, std::int64_t, std::int64_t>> buckets;
    // Starts at 1, so the newest readable run is kept however old it is, and it takes no bucket.
    for (std::size_t k = 1; k < runs.size(); ++k) {
        const RunInstant& t = runs[k].first;
        if (t >= b1) continue;
        std::tuple<char, std::int64_t, std::int64_t> key;
        if (t >= b2) {
            // The letter keeps the tiers apart, so a run kept as a week's does not use up its
            // month.
            key = {'d', t.day_number, 0};
        } else if (t >= b3) {
            IsoWeek w = iso_week(t.day_number);
            key = {'w', w.year, w.week};
        } else if (t >= b4) {
            time_words::Civil c = civil_from_days(t.day_number);
            key = {'m', c.year, c.month};
        } else if (t >= b5) {
            key = {'y', civil_from_days(t.day_number).year, 0};
        } else {
            dropped.push_back(runs[k].second);
            continue;
        }
        // Runs come newest first, so the first to claim a bucket is its newest: of 18:00 and 09:00
        // on one day in the daily tier, 09:00 is dropped.
        if (!buckets.insert(key).second) dropped.push_back(runs[k].second);
    }
    // The indexes were gathered newest run first; the caller gets them in ascending order.
    std::sort(dropped.begin(), dropped.end());
    return dropped;
}

}  // namespace ostrel::collect
