// Whether an account's letter is due, in the display time zone, across both changes of the
// clocks in Europe/London (2025-03-30 01:00 UTC forward, 2025-10-26 01:00 UTC back).
#include <gtest/gtest.h>

#include "letters/letters.h"

namespace ostrel::letters {
namespace {

// Seconds since 1970 of a UTC date and time.
std::uint64_t utc(int y, unsigned m, unsigned d, unsigned hh, unsigned mm) {
    // The date part is widened to 64 bits before the multiplication. utc(2025, 3, 30, 6, 0) is day
    // 20177, so 20177 * 86400 + 21600 = 1743314400.
    return static_cast<std::uint64_t>(time_words::days_from_civil(y, m, d)) * 86400 + hh * 3600 + mm * 60;
}

TEST(LetterDue, AcrossTheClockChanges) {
    // local_clock below takes no zone of its own, so the zone has to be set first; without it the
    // test stops here, since no later expectation would mean anything.
    ASSERT_TRUE(time_words::set_time_zone("Europe/London"));
    // Daily letters take only the hour from this schedule, while weekly and store letters take the
    // day too.
    const schedule::Schedule monday_seven{schedule::DaySet{2}, 7, 0};
    AccountMailRow daily, weekly, store, own, attention;
    daily.frequency = LetterFrequency::daily;
    weekly.frequency = LetterFrequency::weekly;
    store.frequency = LetterFrequency::store;
    // Were this 05:00 used, the store case at 06:59 would come out due.
    store.at = text::TimeOfDay{5, 0};  // its own time is not the store's
    own.frequency = LetterFrequency::schedule;
    own.days = schedule::DaySet{1};  // Sundays
    own.at = text::TimeOfDay{6, 30};
    attention.frequency = LetterFrequency::attention;

    struct Case {
        const char* what;
        const AccountMailRow* row;
        std::uint64_t now;
        std::optional<std::uint64_t> last;
        bool want;
    };
    // Pairs a minute apart pin the local hour: 07:00 is 07:00 UTC on 29 March but 06:00 UTC on 30
    // March, so a fixed offset fails one of them. The cases with a last letter compare local
    // calendar days, not elapsed hours: 23:50 to 07:00 BST is only 6 h 10 min and still due.
    const Case cases[] = {
        {"Saturday 06:59 GMT", &daily, utc(2025, 3, 29, 6, 59), {}, false},
        {"Saturday 07:00 GMT", &daily, utc(2025, 3, 29, 7, 0), {}, true},
        {"Sunday 06:59 BST, 05:59 UTC", &daily, utc(2025, 3, 30, 5, 59), {}, false},
        {"Sunday 07:00 BST, 06:00 UTC", &daily, utc(2025, 3, 30, 6, 0), {}, true},
        {"last letter 23:50 the night before", &daily, utc(2025, 3, 30, 6, 0), utc(2025, 3, 29, 23, 50), true},
        {"last letter 00:30 GMT the same day", &daily, utc(2025, 3, 30, 6, 0), utc(2025, 3, 30, 0, 30), false},
        {"last letter 23:30 UTC, 00:30 BST the same day", &daily, utc(2025, 3, 31, 6, 0), utc(2025, 3, 30, 23, 30), false},
        {"weekly on a Sunday", &weekly, utc(2025, 3, 30, 9, 0), {}, false},
        {"weekly Monday 07:00 BST", &weekly, utc(2025, 3, 31, 6, 0), {}, true},
        {"store Monday 06:59 BST", &store, utc(2025, 3, 31, 5, 59), {}, false},
        {"store Monday 07:00 BST", &store, utc(2025, 3, 31, 6, 0), {}, true},
        {"own Sunday 06:29 BST", &own, utc(2025, 3, 30, 5, 29), {}, false},
        {"own Sunday 06:30 BST", &own, utc(2025, 3, 30, 5, 30), {}, true},
        {"own on a Monday", &own, utc(2025, 3, 31, 9, 0), {}, false},
        {"Saturday 07:00 BST, 06:00 UTC", &daily, utc(2025, 10, 25, 6, 0), {}, true},
        {"Sunday 06:59 GMT after the clocks went back", &daily, utc(2025, 10, 26, 6, 59), {}, false},
        {"Sunday 07:00 GMT", &daily, utc(2025, 10, 26, 7, 0), {}, true},
        {"last 00:30 BST, 23:30 UTC the day before", &daily, utc(2025, 10, 26, 7, 0), utc(2025, 10, 25, 23, 30), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(letter_due(*c.row, monday_seven, false, c.last, time_words::local_clock(c.now), c.now, false), c.want)
            << c.what;
    }

    // This is 07:00 BST on a Sunday, so the attention letter that is due below is not bound to the
    // store's Monday.
    const std::uint64_t now = utc(2025, 3, 30, 6, 0);
    const auto clock = time_words::local_clock(now);
    EXPECT_TRUE(letter_due(attention, monday_seven, true, std::nullopt, clock, now, true));
    EXPECT_FALSE(letter_due(attention, monday_seven, true, std::nullopt, clock, now, false)) << "not the day's turn";
    EXPECT_FALSE(letter_due(attention, monday_seven, false, std::nullopt, clock, now, true)) << "nothing to tell";
    // The gap must be at least 20 hours, 72000 seconds: one second less is refused and the exact
    // value passes.
    EXPECT_FALSE(letter_due(attention, monday_seven, true, now - 71999, clock, now, true));
    EXPECT_TRUE(letter_due(attention, monday_seven, true, now - 72000, clock, now, true));
    // The times are unsigned, so a plain now - last would wrap to a huge gap here and look long
    // overdue.
    EXPECT_FALSE(letter_due(attention, monday_seven, true, now + 500, clock, now, true)) << "a last letter ahead";
    AccountMailRow never;
    never.frequency = LetterFrequency::never;
    EXPECT_FALSE(letter_due(never, monday_seven, true, std::nullopt, clock, now, true));
}

}  // namespace
}  // namespace ostrel::letters
