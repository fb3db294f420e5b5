#include "time_words/time_words.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ostrel::time_words {
namespace {

TEST(SpanWords, Cases) {
    struct Case {
        std::string (*fn)(std::uint64_t);
        std::uint64_t span;
        std::string_view want;
    };
    const Case cases[] = {
        {ago_words, 0, "just now"},
        {ago_words, 59, "just now"},
        {ago_words, 60, "1 minute ago"},
        {ago_words, 119, "1 minute ago"},
        {ago_words, 120, "2 minutes ago"},
        {ago_words, 3599, "59 minutes ago"},
        {ago_words, 3600, "1 hour ago"},
        {ago_words, 7199, "1 hour ago"},
        {ago_words, 86399, "23 hours ago"},
        {ago_words, 86400, "yesterday"},
        {ago_words, 172799, "yesterday"},
        {ago_words, 172800, "2 days ago"},
        {until_words, 59, "any minute now"},
        {until_words, 60, "in 1 minute"},
        {until_words, 7200, "in 2 hours"},
        {until_words, 100000, "tomorrow"},
        {until_words, 259200, "in 3 days"},
        {duration_words, 0, "0 seconds"},
        {duration_words, 1, "1 second"},
        {duration_words, 59, "59 seconds"},
        {duration_words, 60, "1 minute"},
        {duration_words, 3600, "1 hour"},
        {duration_words, 3659, "1 hour"},
        {duration_words, 3660, "1 hour 1 minute"},
        {duration_words, 7320, "2 hours 2 minutes"},
        {duration_words, 90000, "25 hours"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.span), c.want) << c.span;
}

TEST(ParseStoredTime, Cases) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {" 86400 ", 86400},
        {"+5", 5},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"12a", std::nullopt},
        {"2024-02-30T00:00:00Z", 1709251200},       // counts on into March
        {"2024-01-01T00:00:00+02:00", 1704067200},  // the offset is not read
        {"2024-01-01T00:00:00", 1704067200},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T23:59:60Z", 1704153600},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:0", std::nullopt},  // too short
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stored_time(c.text), c.want) << c.text;
}

TEST(ParseI64Slice, Cases) {
    EXPECT_EQ(parse_i64_slice("x-42y", 1, 4), -42);
    EXPECT_EQ(parse_i64_slice("+7", 0, 2), 7);
    EXPECT_EQ(parse_i64_slice("-9223372036854775808", 0, 20), INT64_MIN);
    EXPECT_EQ(parse_i64_slice("9223372036854775808", 0, 19), std::nullopt);
    EXPECT_EQ(parse_i64_slice("-", 0, 1), std::nullopt);
    EXPECT_EQ(parse_i64_slice("12", 1, 1), std::nullopt);
    EXPECT_EQ(parse_i64_slice("1\u00e92", 0, 2), std::nullopt);  // ends inside a character
    EXPECT_EQ(parse_i64_slice("\u00e912", 1, 3), std::nullopt);  // begins inside one
    EXPECT_EQ(parse_i64_slice("1 2", 0, 3), std::nullopt);
}

TEST(StoredTimeText, PlainSecondsOnly) {
    EXPECT_EQ(stored_time_text("0"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(stored_time_text("1709284500"), "2024-03-01T09:15:00Z");
    EXPECT_EQ(stored_time_text("+59"), "1970-01-01T00:00:59Z");
    EXPECT_EQ(stored_time_text(" 5"), " 5");
    EXPECT_EQ(stored_time_text("soon"), "soon");
    EXPECT_EQ(stored_time_text("-5"), "-5");
    EXPECT_EQ(stored_time_text(""), "");
    EXPECT_EQ(stored_time_text("2024-01-01T00:00:00Z"), "2024-01-01T00:00:00Z");
}

TEST(Calendar, RoundTripsAndKnownDays) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2023, 4, 31), days_from_civil(2023, 5, 1));
    EXPECT_EQ(civil_from_days(-719468), (Civil{0, 3, 1}));
    for (std::int64_t d = -800000; d < 800000; d += 997) {
        Civil c = civil_from_days(d);
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
}

TEST(GroupDigits, Cases) {
    EXPECT_EQ(group_digits(0), "0");
    EXPECT_EQ(group_digits(999), "999");
    EXPECT_EQ(group_digits(1000), "1,000");
    EXPECT_EQ(group_digits(1234567), "1,234,567");
    EXPECT_EQ(group_digits(-1234567), "-1,234,567");
    EXPECT_EQ(group_digits(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(TimeZone, ParsesNamesAndTheMachinesZone) {
    for (std::optional<std::string_view> v :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
          std::optional<std::string_view>{"   "}, std::optional<std::string_view>{"LOCAL"},
          std::optional<std::string_view>{"Local"}}) {
        auto z = parse_time_zone(v);
        ASSERT_TRUE(z);
        EXPECT_TRUE(z->is_machine());
    }
    auto london = parse_time_zone(" Europe/London ");
    ASSERT_TRUE(london) << london.error();
    EXPECT_EQ(london->name(), "Europe/London");
    auto bad = parse_time_zone("europe/london");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "europe/london is not a time zone name.  They look like Pacific/Honolulu, "
              "America/New_York or Europe/London - the IANA names; leave it blank for this "
              "machine's own zone.");
}

TEST(TimeZone, LocalTimeInANamedZone) {
    auto ny = parse_time_zone("America/New_York");
    ASSERT_TRUE(ny);
    EXPECT_EQ(local_time_text(1704067200, *ny), "2023-12-31 19:00:00 EST");
    EXPECT_EQ(local_time_text(1719835200, *ny), "2024-07-01 08:00:00 EDT");
    LocalClock c = local_clock(1704067200, *ny);
    EXPECT_EQ(c.date, "2023-12-31");
    EXPECT_EQ(c.hour, 19u);
    EXPECT_EQ(c.minute, 0u);
    EXPECT_EQ(c.weekday, 0u);  // a Sunday
    // Past the year 262143 the UTC stamp is given.
    std::uint64_t far = static_cast<std::uint64_t>(days_from_civil(262144, 1, 1)) * 86400;
    EXPECT_EQ(local_time_text(far, *ny), utc_stamp(far));
    EXPECT_EQ(local_clock(far, *ny).date, "1969-12-31");  // taken as 1970-01-01 00:00 UTC
}

TEST(TimeZone, MachineZoneShowsItsOffset) {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    EXPECT_EQ(local_time_text(0, DisplayZone::machine()), "1970-01-01 05:30:00 +05:30");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(local_time_text(0, DisplayZone::machine()), "1970-01-01 00:00:00 +00:00");
}

TEST(TimeZone, TheFirstZoneSetStays) {
    ASSERT_TRUE(set_time_zone("Europe/Paris"));
    ASSERT_TRUE(set_time_zone("Asia/Tokyo"));
    EXPECT_EQ(display_zone().name(), "Europe/Paris");
    EXPECT_FALSE(set_time_zone("Nowhere/Atall"));
    EXPECT_EQ(display_zone().name(), "Europe/Paris");
}

TEST(StampWithAgo, UsesTheClock) {
    auto utc = parse_time_zone("Etc/UTC");
    ASSERT_TRUE(utc);
    ManualClock clock(7200);
    EXPECT_EQ(stamp_with_ago("3600", *utc, clock), "1970-01-01 01:00:00 UTC (1 hour ago)");
    EXPECT_EQ(stamp_with_ago("10800", *utc, clock), "1970-01-01 03:00:00 UTC (just now)");
    EXPECT_EQ(stamp_with_ago("soon", *utc, clock), "soon");
    clock.set(-10);
    EXPECT_EQ(stamp_with_ago("0", *utc, clock), "1970-01-01 00:00:00 UTC (just now)");
    EXPECT_EQ(now_utc_stamp(clock), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ostrel::time_words
