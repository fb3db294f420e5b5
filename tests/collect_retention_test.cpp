// Retention: which runs of one archive a collection drops, counted back from the moment the
// plan is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collect/retention.h"
#include "time_words/time_words.h"

namespace ostrel::collect {
namespace {

// Pruning is on, with 7 days kept in full, then 30 days of daily, 13 weeks of weekly, 24 months of
// monthly and 10 years of yearly runs. Each tier starts where the one before it ends.
const RetentionPolicy kDefaults{true, 7, 30, 13, 24, 10};

// One run and the verdict expected for it, kept together so that sorting cannot separate them.
struct Dated {
    std::string time;
    bool dropped;
};

// The runs in list order (ascending by text), and whether each is dropped.
void expect_drops(const RetentionPolicy& policy, std::vector<Dated> runs, const std::string& reference) {
    // Cases may be written in the order that reads best. The expected positions are taken after
    // this sort, because runs_to_drop answers with positions in the list it is given.
    std::stable_sort(runs.begin(), runs.end(), [](const Dated& a, const Dated& b) { return a.time < b.time; });
    std::vector<std::string> times;
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        times.push_back(runs[i].time);
        if (runs[i].dropped) want.push_back(i);
    }
    // The vectors are compared element by element, so the positions must also come back in
    // ascending order.
    EXPECT_EQ(runs_to_drop(policy, times, reference), want) << reference;
}

// Counted back from 2025-06-15 12:00, the bounds are b1 = 2025-06-08 12:00, b2 = 2025-05-09, b3 =
// 2025-02-07 (13 weeks, or 91 days), b4 = 2023-02-07 and b5 = 2013-02-07. Within a tier the newest
// run of each day, week, month or year stays, and whatever is older than b5 goes.
TEST(Retention, TheWorkedExampleCountsBackFromThePlansMoment) {
    expect_drops(kDefaults,
                 {
                     {"2025-06-14T20:00:00Z", false},  // the newest
                     {"2025-06-08T13:00:00Z", false},  // not older than b1
                     {"2025-06-08T09:00:00Z", false},  // newest of its day in the daily tier
                     {"2025-06-08T01:00:00Z", true},   // same day
                     {"2025-05-01T10:00:00Z", false},  // ISO week 2025-W18
                     {"2025-04-29T10:00:00Z", true},   // same week
                     {"2024-01-31T10:00:00Z", false},  // monthly tier
                     {"2024-01-05T10:00:00Z", true},   // same month
                     {"2014-11-20T10:00:00Z", false},  // yearly tier
                     {"2014-03-01T10:00:00Z", true},   // same year
                     {"2012-12-01T10:00:00Z", true},   // older than b5
                 },
                 "2025-06-15T12:00:00Z");
}

TEST(Retention, TheReferenceIsNotTheNewestRun) {
    // Counted from the newest run (06-14) both 06-08 runs would be kept in full; counted from
    // the plan's moment a week later they fall in the daily tier and share a day.
    expect_drops(kDefaults, {{"2025-06-14T20:00:00Z", false}, {"2025-06-08T13:00:00Z", false},
                             {"2025-06-08T09:00:00Z", true}},
                 "2025-06-22T12:00:00Z");
}

TEST(Retention, EdgeCases) {
    struct Case {
        const char* what;
        RetentionPolicy policy;
        std::vector<Dated> runs;
        const char* reference;
    };
    RetentionPolicy off = kDefaults;
    off.prune = false;
    // The newest run that reads as a date is kept whatever its age, and it fills no bucket: with
    // runs at 10:00, 09:00 and 08:00 on one day, 10:00 stays as the newest, 09:00 as the day's
    // run, and 08:00 goes. A time that does not read is kept and is not taken for the newest.
    // Offsets are ignored, so 23:00+05:00 counts as 23:00 and beats 22:00Z. With all lengths 0 the
    // five bounds fall on the reference itself, so everything but the newest is too old.
    const Case cases[] = {
        {"one run", kDefaults, {{"1990-01-01T00:00:00Z", false}}, "2025-06-15T12:00:00Z"},
        {"pruning off", off, {{"1990-01-01", false}, {"1991-01-01", false}, {"2025-01-01", false}},
         "2025-06-15T12:00:00Z"},
        {"a time that is not a date", kDefaults,
         {{"2014-01-01", true}, {"2014-01-02", false}, {"unknown", false}, {"2015-05-05", false}},
         "2025-06-15T12:00:00Z"},
        {"only one run reads", kDefaults, {{"1990-01-01", false}, {"unknown", false}}, "2025-06-15T12:00:00Z"},
        {"the newest is older than b1 and takes no bucket", kDefaults,
         {{"2025-06-01T10:00:00Z", false}, {"2025-06-01T09:00:00Z", false}, {"2025-06-01T08:00:00Z", true}},
         "2025-06-15T12:00:00Z"},
        {"exactly at b1 is kept in full", kDefaults,
         {{"2025-06-14T00:00:00Z", false}, {"2025-06-08T12:00:00Z", false}, {"2025-06-08T12:30:00Z", false}},
         "2025-06-15T12:00:00Z"},
        {"a second before b1 is daily", kDefaults,
         {{"2025-06-14T00:00:00Z", false}, {"2025-06-08T11:59:59Z", false}, {"2025-06-08T11:00:00Z", true}},
         "2025-06-15T12:00:00Z"},
        {"a space for the T, a date alone, an offset, a fraction", kDefaults,
         {{"2025-06-14 20:00:00", false},
          {"2025-06-01T23:00:00+05:00", false},
          {"2025-06-01 22:00:00.999Z", true},
          {"2025-05-31", false},
          {"2025-05-31T00:00:00Z", true}},
         "2025-06-15T12:00:00Z"},
        {"2024-12-30 and 2025-01-02 share week 2025-W01", kDefaults,
         {{"2025-06-14", false}, {"2025-01-02T10:00:00Z", false}, {"2024-12-30T10:00:00Z", true}},
         "2025-04-01T12:00:00Z"},
        {"a tier of length 0 is empty", RetentionPolicy{true, 0, 0, 0, 0, 0},
         {{"2025-06-15T11:00:00Z", false}, {"2025-06-15T10:00:00Z", true}}, "2025-06-15T12:00:00Z"},
        {"a reference that does not read drops nothing", kDefaults, {{"1990-01-01", false}, {"1991-01-01", false}},
         "whenever"},
    };
    for (const auto& c : cases) {
        // The comparison sits in a shared helper, so without this a failure would not say which
        // case it belongs to.
        SCOPED_TRACE(c.what);
        expect_drops(c.policy, c.runs, c.reference);
    }
}

TEST(Retention, EqualInstantsKeepTheOneListedFirst) {
    // Both read as 2025-05-20 10:00:00: the first of the list survives.
    std::vector<std::string> times = {"2025-05-20T10:00:00+01:00", "2025-05-20T10:00:00Z", "2025-06-14T00:00:00Z"};
    // The offset is not applied, so the two tie within the daily tier, and position 1, the later
    // one in the list, is dropped.
    EXPECT_EQ(runs_to_drop(kDefaults, times, "2025-06-15T12:00:00Z"), std::vector<std::size_t>{1});
}

TEST(Retention, ReadingDates) {
    using time_words::days_from_civil;
    struct Case {
        const char* text;
        std::optional<RunInstant> want;
    };
    // An instant is a day number and the seconds into that day: 12:34:56 gives 12*3600 + 34*60 +
    // 56 = 45296. Month and day are checked against 1-12 and 1-31 without regard to the month's
    // length, so 02-30 passes and 06-32 does not. A sign is accepted within a field, which is how
    // an hour of -1 yields -3600. Once the text is long enough for a time, a time that is not
    // numeric makes the whole text unreadable.
    const Case cases[] = {
        {"2025-06-15T12:34:56Z", RunInstant{days_from_civil(2025, 6, 15), 45296}},
        {"2025-06-15 12:34:56", RunInstant{days_from_civil(2025, 6, 15), 45296}},
        {"2025-06-15", RunInstant{days_from_civil(2025, 6, 15), 0}},
        {"2025-06-15T12:34", RunInstant{days_from_civil(2025, 6, 15), 0}},  // too short for a time
        {"2025-02-30", RunInstant{days_from_civil(2025, 3, 2), 0}},         // counts on into March
        {"+025-01-01", RunInstant{days_from_civil(25, 1, 1), 0}},
        {"-001-01-01", RunInstant{days_from_civil(-1, 1, 1), 0}},
        {"2025-+6-+5", RunInstant{days_from_civil(2025, 6, 5), 0}},
        {"2025-06-15T-1:00:00Z", RunInstant{days_from_civil(2025, 6, 15), -3600}},
        {"2025-06-1", std::nullopt},
        {"2025-13-01", std::nullopt},
        {"2025-00-01", std::nullopt},
        {"2025-06-32", std::nullopt},
        {"2025/06/15", std::nullopt},
        {"unknown at all", std::nullopt},
        {"2025-06-15Tab:00:00Z", std::nullopt},
        {"2025-06-15T12:34:5\xc3\xa9", std::nullopt},  // the seconds end inside a character
    };
    for (const auto& c : cases) EXPECT_EQ(parse_day_date(c.text), c.want) << c.text;
}

TEST(Retention, AddingMonths) {
    using time_words::days_from_civil;
    struct Case {
        int y, m, d;
        std::int64_t months;
        int wy, wm, wd;
    };
    // The day of the month is cut back to the last one the target month has: 03-31 less a month is
    // 02-29 in 2024 and 02-28 in 2023. Unlike the reading of dates above, it does not run on into
    // the next month. 1200 months before 2000-02-29 is 1900-02-28, since 1900 was not a leap year.
    const Case cases[] = {
        {2024, 3, 31, -1, 2024, 2, 29},
        {2023, 3, 31, -1, 2023, 2, 28},
        {2024, 2, 29, -12, 2023, 2, 28},
        {2025, 1, 15, -1, 2024, 12, 15},
        {2025, 2, 7, -24, 2023, 2, 7},
        {2000, 2, 29, -1200, 1900, 2, 28},
        {2024, 12, 31, 2, 2025, 2, 28},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(add_months(days_from_civil(c.y, c.m, c.d), c.months), days_from_civil(c.wy, c.wm, c.wd))
            << c.y << "-" << c.m << "-" << c.d << " by " << c.months;
    }
}

TEST(Retention, TheCommandsPolicy) {
    EXPECT_EQ(collect_policy(1, 2, 3, 4, 5, false), (RetentionPolicy{true, 1, 2, 3, 4, 5}));
    // With the last argument true pruning is off, and the lengths given are dropped in favour of
    // the defaults.
    EXPECT_EQ(collect_policy(1, 2, 3, 4, 5, true), (RetentionPolicy{false, 7, 30, 13, 24, 10}));
}

}  // namespace
}  // namespace ostrel::collect
