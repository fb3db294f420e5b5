/*
 * Checks the table of daily figures, which holds one row per date. Recording a date again updates
 * its row, with some figures replaced and others added up, and recent_days reads the rows back
 * newest first.
 */
#include "registry_fixture.h"
#include "time_words/time_words.h"

namespace ostrel::test {
namespace {

class Daily : public RegistryTest {};

// The date of day `d` after 2022-01-08, as "%Y-%m-%d".
std::string day_text(int d) { return time_words::utc_stamp(static_cast<std::uint64_t>(19000 + d) * 86400).substr(0, 10); }

// The second call replaces the first seven figures, even turning 1000 into no value, but adds the
// last two: 100 + 50 gives 150 and 7 + 3 gives 10. The clock is moved in between to show that
// "written" follows the latest call.
TEST_F(Daily, TheDaysRowIsRefreshedAndItsTrafficAdded) {
    ASSERT_TRUE(reg->record_daily("2024-03-01", {1, 2, 3, 4, 5, 6, 1000, 100, 7}));
    clock.set(1'700'003'600);
    ASSERT_TRUE(reg->record_daily("2024-03-01", {2, 3, 4, 5, 6, 7, std::nullopt, 50, 3}));
    auto rows = reg->recent_days(90).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DailyRow{"2024-03-01", 2, 3, 4, 5, 6, 7, std::nullopt, 150, 10}));
    EXPECT_EQ(text_of("SELECT written FROM daily").value(), "1700003600");

    ASSERT_TRUE(reg->record_daily("2024-03-02", {9, 9, 9, 9, 9, 9, 5, 1, 1}));
    rows = reg->recent_days(90).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].day, "2024-03-02");
    EXPECT_EQ(rows[1], (DailyRow{"2024-03-01", 2, 3, 4, 5, 6, 7, std::nullopt, 150, 10}));
}

// Of the days 0 to 99 the limit of 90 keeps the newest, 99 down to 10; the ten oldest are the ones
// cut off.
TEST_F(Daily, RecentDaysNewestFirstUpToTheLimit) {
    for (int d = 0; d < 100; ++d) {
        ASSERT_TRUE(reg->record_daily(day_text(d), {}));
    }
    auto rows = reg->recent_days(90).value();
    ASSERT_EQ(rows.size(), 90u);
    EXPECT_EQ(rows.front().day, day_text(99));
    EXPECT_EQ(rows.back().day, day_text(10));
}

}  // namespace
}  // namespace ostrel::test
