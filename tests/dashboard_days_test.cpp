/*
 * Pins the exact text and geometry the dashboard renders from plain values, with no server
 * running. Durations and day numbers are checked at their turning points, then daily rows go
 * through the chart and the day-by-day section. The attention list is built from hand-filled
 * figures and from the chore notes found under a temporary root, so its second half writes those
 * notes before asking again.
 */
#include <gtest/gtest.h>

#include "activity/chore.h"
#include "dashboard/dashboard.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using dashboard::day_number;

TEST(DashboardDays, Wordings) {
    struct Case {
        std::uint64_t seconds;
        std::string want;
    };
    // Units below the last one shown are dropped, not rounded: 3599 seconds is 59m 59s and reads
    // "59m".
    for (const auto& c : std::vector<Case>{{59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h 0m"},
                                           {86399, "23h 59m"}, {86400, "1d 0h"}})
        EXPECT_EQ(dashboard::short_duration(c.seconds), c.want);
    // Months come from dividing by about 30 and years by 365, so 729 days is still 24 months while
    // 730 turns into 2 years.
    for (const auto& c : std::vector<Case>{{0, "about 0 days"}, {1, "about 1 day"}, {59, "about 59 days"},
                                           {100, "about 3 months"}, {729, "about 24 months"}, {730, "about 2 years"},
                                           {2000, "five years or more"}})
        EXPECT_EQ(dashboard::time_to_full_words(c.seconds), c.want);
    EXPECT_EQ(day_number("1970-01-01"), 0);
    // Days before 1970 are held at 0 instead of going negative.
    EXPECT_EQ(day_number("1969-12-31"), 0);
    EXPECT_EQ(day_number("2024-03-01") - day_number("2024-02-28"), 2);
    // Thirty years of 365 days plus 7 leap days make 10957 for 2000-01-01; January's 31 and the
    // leap February's 29 bring it to 11017.
    EXPECT_EQ(day_number("2000-03-01"), 11017);
    EXPECT_EQ(day_number("2000"), day_number("2000-01-01"));
    EXPECT_EQ(day_number("2000-xx-01"), day_number("2000-00-01"));
}

DailyRow row(std::string day, std::int64_t bytes, std::int64_t in, std::int64_t out,
             std::optional<std::int64_t> free = std::nullopt) {
    DailyRow r;
    r.day = std::move(day);
    r.bytes = bytes;
    r.bytes_in = in;
    r.bytes_out = out;
    r.free_bytes = free;
    return r;
}

TEST(DashboardDays, Chart) {
    // A single row spans no time, so the chart is left out altogether.
    EXPECT_EQ(dashboard::render_day_chart({row("2024-01-01", 5, 0, 0)}), "");
    // One day apart: the widest bars; nothing stored sits on the axis.
    std::string two = dashboard::render_day_chart({row("2024-01-02", 0, 10, 5), row("2024-01-01", 0, 0, 0)});
    EXPECT_NE(two.find("<path class=\"area\" d=\"M78.0,114.0 L694.0,114.0 L694.0,114.0 L78.0,114.0 Z\"/>"),
              std::string::npos)
        << two;
    // With nothing stored the scale still tops out at 1 byte, which keeps the heights from being
    // divided by zero.
    EXPECT_NE(two.find(">1 bytes</text>"), std::string::npos);
    // The larger traffic figure, 10, fills the 52 units above the axis at 204, so the 5 sent out
    // gets 26. The two bars meet at the day's own x, 694.
    EXPECT_NE(two.find("<rect class=\"in\" x=\"680.0\" y=\"152.0\" width=\"14.0\" height=\"52.0\"/>"), std::string::npos);
    EXPECT_NE(two.find("<rect class=\"out\" x=\"694.0\" y=\"178.0\" width=\"14.0\" height=\"26.0\"/>"), std::string::npos);
    EXPECT_NE(two.find("<text x=\"64\" y=\"218\" class=\"tick\">2024-01-01</text>"), std::string::npos);
    EXPECT_TRUE(two.ends_with("\n         </svg>\n"));
    // The same day twice: every point at 64 + w.
    std::string same = dashboard::render_day_chart({row("bad", 4, 0, 0), row("bad", 2, 0, 0)});
    // The largest value, 4, reaches y 22 and half of it lands midway to the axis at 114, which is
    // 68.
    EXPECT_NE(same.find("d=\"M78.0,22.0 L78.0,68.0\""), std::string::npos) << same;
}

TEST(DashboardDays, Section) {
    EXPECT_EQ(dashboard::render_day_by_day({}),
              "<p>The store writes one row a day of what it holds, starting an hour after it starts.  Nothing yet.</p>\n");
    std::int64_t gb = 1024LL * 1024 * 1024;
    auto rows = std::vector<DailyRow>{row("2024-01-11", 20 * gb, 2048, 0, 100 * gb), row("2024-01-01", 10 * gb, 0, 0)};
    std::string s = dashboard::render_day_by_day(rows);
    // Growth is 10 GiB over 10 calendar days, 1.07 decimal GB a day. Traffic is averaged over the
    // two rows instead, so 2048 bytes become 1024. The 100 GiB free then lasts 100 days, about 3
    // months.
    EXPECT_TRUE(s.starts_with("<p>Over the last 10 days, stored grew by 1.1 GB a day; the store received 1024 bytes and "
                              "served 0 bytes a day; at that rate the volume is full in about 3 months.</p>\n"))
        << s;
    EXPECT_NE(s.find("<td>0 bytes</td><td></td></tr>\n</table>\n"), std::string::npos);
    std::string one = dashboard::render_day_by_day({row("2024-01-01", 1, 0, 0)});
    EXPECT_TRUE(one.starts_with("<table>\n"));
}

TEST(DashboardAttention, Lines) {
    test::TempDir root;
    dashboard::StoreFigures f;
    for (int i = 0; i < 12; ++i) f.quiet.push_back({"ann", "pc" + std::to_string(i), 5});
    f.turned_away.push_back({"g, ann", "old", "1.0.1", 1});
    f.turned_away.push_back({"ann", "older", "1.0.0", 0});
    f.nearly_full.push_back({"ann", 100, 100});
    f.nearly_full.push_back({"bob", 95, 100});
    f.waste = 1;
    f.free_bytes = 99;
    f.total_bytes = 1000;
    auto a = dashboard::list_needs_attention(f, root.path(), true);
    // Two nearly full plans, ten quiet computers and one line for the remaining two, two turned
    // away, one for waste, one for the volume, and two more that are absent below once both chores
    // have notes.
    ASSERT_EQ(a.lines.size(), 2u + 11u + 2u + 1u + 1u + 2u);
    EXPECT_EQ(a.lines[0], "ann holds 100 bytes of its 100 bytes plan - it is full, and its backups are being refused");
    EXPECT_EQ(a.lines[1], "bob holds 95 bytes of its 100 bytes plan");
    EXPECT_EQ(a.lines[12], "and 2 more quiet computers - see Accounts");
    EXPECT_EQ(a.lines[13], "old (g, ann) runs Ostrel 1.0.1, older than this store serves, and has been turned away for 1 "
                           "day - roll a release out to it from Computers");
    EXPECT_NE(a.lines[14].find("for 0 days"), std::string::npos);
    EXPECT_EQ(a.lines[15], "1 archive that may be waste - see Accounts");
    EXPECT_EQ(a.lines[16], "the volume has 99 bytes free, under a tenth of it");
    EXPECT_EQ(a.help, std::vector<std::string>{"the store serves plain HTTP: fine on one machine or behind a proxy, and nowhere else"});

    note_chore_done(root.path(), "collection", ChoreNote{1, "freed 0 bytes", std::nullopt, false});
    note_chore_done(root.path(), "verification", ChoreNote{1, "all there", std::nullopt, false});
    dashboard::StoreFigures calm;
    // Exactly a tenth free is enough to stay silent; 99 of 1000 above was not.
    calm.free_bytes = 100;
    calm.total_bytes = 1000;
    auto b = dashboard::list_needs_attention(calm, root.path(), false);
    EXPECT_TRUE(b.lines.empty());
    ASSERT_EQ(b.help.size(), 2u);
    EXPECT_TRUE(b.help[0].starts_with("last collection "));
    EXPECT_TRUE(b.help[1].ends_with(": all there"));
}

}  // namespace
}  // namespace ostrel
