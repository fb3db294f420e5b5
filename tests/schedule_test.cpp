/*
 * Checks how days written by people become a set of seven bits, and how sets and schedules become
 * text again. Sunday is bit 0, worth 1, and Saturday bit 6, worth 64. parse_days gives either a
 * set or a reason to show the person, and days_text gives a form that parse_days reads back.
 */
#include "schedule/schedule.h"

#include <gtest/gtest.h>

namespace ostrel::schedule {
namespace {

constexpr std::string_view kNoDay = "names no day; write the days, as mon, wed, fri - or daily";

TEST(ParseDays, ReadsWhatPeopleWrite) {
    struct Case {
        std::string_view text;
        unsigned bits;
    };
    // Monday, Wednesday and Friday make 2 + 8 + 32 = 42. Groups join with single days, so weekdays
    // and Saturday make 62 + 64 = 126, and a day named twice counts once.
    const Case cases[] = {
        {"Mon, Wed, Fri", 42},
        {"daily", 127},
        {"ALL", 127},
        {"every day", 127},
        {"everyday", 127},
        {"weekdays", 62},
        {"weekday", 62},
        {"weekend", 65},
        {"  sun;sat  ", 65},
        {"mon, mon", 2},
        {"Mondays and Thursdays", 18},
        {"Weekdays, Sat", 126},
        {"tues thurs wednesday", 28},
        {"mon\u00a0fri", 34},  // a no-break space separates words too
    };
    for (const auto& c : cases) {
        auto got = parse_days(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(got->bits, c.bits) << c.text;
    }
}

TEST(ParseDays, RefusesWithTheWordQuoted) {
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    // The first bad word is the one quoted, lowercased even beyond ASCII and with its quotes
    // escaped. Text of only separators or filler words names no day.
    const Case cases[] = {
        {"mo", "\"mo\" is not a day; write the days, as mon, wed, fri - or daily"},
        {"mon, xyz, abc", "\"xyz\" is not a day; write the days, as mon, wed, fri - or daily"},
        {"MO\"N", "\"mo\\\"n\" is not a day; write the days, as mon, wed, fri - or daily"},
        {"\u00c9T\u00c9", "\"\u00e9t\u00e9\" is not a day; write the days, as mon, wed, fri - or daily"},
        {"", kNoDay},
        {",", kNoDay},
        {"days and", kNoDay},
    };
    for (const auto& c : cases) {
        auto got = parse_days(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.reason) << c.text;
    }
}

TEST(DaysText, KeptFormReadsBackToTheSameSet) {
    EXPECT_EQ(days_text(DaySet{127}), "daily");
    EXPECT_EQ(days_text(DaySet{42}), "mon, wed, fri");
    EXPECT_EQ(days_text(DaySet::working_week()), "mon, tue, wed, thu, fri");
    EXPECT_EQ(days_text(DaySet::weekend()), "sun, sat");
    EXPECT_EQ(days_text(DaySet{0}), "");
    // Starts at 1 because the empty set's text is empty, which parse_days refuses.
    for (unsigned bits = 1; bits < 128; ++bits) {
        auto back = parse_days(days_text(DaySet{static_cast<std::uint8_t>(bits)}));
        ASSERT_TRUE(back) << bits;
        EXPECT_EQ(back->bits, bits);
    }
}

TEST(ScheduleWords, Cases) {
    struct Case {
        unsigned bits, hour, minute;
        std::string_view want;
    };
    // Without days the time is left out. Two days take a plain "and", three take commas as well.
    const Case cases[] = {
        {0, 7, 0, "on no day"},
        {127, 7, 5, "every day at 07:05"},
        {65, 7, 0, "Sundays and Saturdays at 07:00"},
        {42, 18, 30, "Mondays, Wednesdays, and Fridays at 18:30"},
        {2, 7, 0, "Mondays at 07:00"},
    };
    for (const auto& c : cases) {
        Schedule s{DaySet{static_cast<std::uint8_t>(c.bits)}, c.hour, c.minute};
        EXPECT_EQ(schedule_words(s), c.want);
    }
}

}  // namespace
}  // namespace ostrel::schedule
