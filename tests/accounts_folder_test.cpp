/*
 * Pins down which folder name an account name maps to, and the second at which a plan's last day
 * is over. Each test walks a table of rows and passes one text per row to the function under test.
 * A refused day comes back as an error text, which is compared word for word.
 */
#include "accounts/folder.h"

#include <gtest/gtest.h>

#include <string>

using namespace ostrel::accounts;

TEST(AccountFolderName, PlainNamesStandForThemselvesOthersGetASlugAndHash) {
    struct Case {
        std::string name;
        std::string want;
    };
    // The three spellings of Bob Smith share one hash, so it is taken after lowering. A run of
    // other characters becomes one dash, as the three between "zo" and "nal" do. 128 plain
    // characters are kept, but 130 are cut to 48, a dash and 12 hash digits, 61 in all.
    const Case cases[] = {
        {"Bob Smith", "bob-smith-7e50351d7a4c"},
        {"BOB SMITH", "bob-smith-7e50351d7a4c"},  // the second way lowers ASCII capitals
        {"bob smith", "bob-smith-7e50351d7a4c"},
        {"ann.lee", "ann-lee-2a39e9ceee3c"},
        {"  alice ", "alice"},
        {"\u3000alice\u00a0\t", "alice"},  // Unicode white space is trimmed too
        {"Ann_Lee", "Ann_Lee"},
        {"ALICE", "ALICE"},  // the first way keeps letter case: ALICE and alice are two accounts
        {"--__--", "--__--"},
        {"Zo\u00eb \u00dcnal", "zo-nal-5c0fd671eb75"},  // only ASCII capitals are lowered
        {"\u674e\u96f7", "account-3a47328a607f"},        // nothing of the slug is left
        {"\u00e9mile@example.com", "mile-example-com-1c8e7ea7042d"},
        {"   ", "account-e3b0c44298fc"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(130, 'a'), std::string(48, 'a') + "-1e3c4f4750c8"},
        {std::string(129, 'x'), std::string(48, 'x') + "-0ec9eb33e745"},
    };
    for (const auto& c : cases) {
        std::string got = account_folder_name(c.name);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_LE(got.size(), 128u);
    }
}

TEST(PlanDay, TheDayAfterBeginsTheEnd) {
    struct Case {
        std::string text;
        std::int64_t want;
    };
    const Case cases[] = {
        {"2030-12-31", 1924992000},  // 2031-01-01 00:00:00 UTC
        {" 2030-12-31\n", 1924992000},
        {"1970-01-01", 86400},
        {"1960-05-01", 0},            // never negative
        {"2024-02-29", 1709251200},   // a leap day
        {"+262143-12-30", 8210298326400},
    };
    for (const auto& c : cases) {
        auto got = parse_plan_day(c.text);
        // ASSERT ends the test here, because the next line dereferences the result.
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(PlanDay, Refusals) {
    struct Case {
        std::string text;
        std::string want;
    };
    // The message quotes the trimmed text, with inner quotes escaped. The last row is a real day,
    // but the day after it falls in year 262144, which the row above refuses.
    const Case cases[] = {
        {"2030-02-30", "\"2030-02-30\" is not a day written as YYYY-MM-DD"},
        {"31/12/2030", "\"31/12/2030\" is not a day written as YYYY-MM-DD"},
        {" 2023-02-29 ", "\"2023-02-29\" is not a day written as YYYY-MM-DD"},
        {"2030-13-01", "\"2030-13-01\" is not a day written as YYYY-MM-DD"},
        {"2030-12-31x", "\"2030-12-31x\" is not a day written as YYYY-MM-DD"},
        {"", "\"\" is not a day written as YYYY-MM-DD"},
        {"say \"when\"\n", "\"say \\\"when\\\"\" is not a day written as YYYY-MM-DD"},
        {"+262144-01-01", "\"+262144-01-01\" is not a day written as YYYY-MM-DD"},
        {"+262143-12-31", "+262143-12-31 is further off than a plan can run"},
    };
    for (const auto& c : cases) {
        auto got = parse_plan_day(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.want) << c.text;
    }
}
