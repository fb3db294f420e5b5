/*
 * Turns a credentials file into one summary per account and checks the JSON and the wording made
 * from those summaries. Entries whose names lead to the same folder are merged, and odd values are
 * dropped or capped where the sign-in store would refuse the file. The wording tests build their
 * summaries by hand and need no file.
 */
#include "accounts/listing.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"

using namespace ostrel;
using namespace ostrel::accounts;
using ostrel::test::TempDir;

TEST(Listing, SummariesStraightFromTheFile) {
    TempDir dir;
    const auto path = dir / "accounts.json";
    // The file need not pass the store's checks to list: only its shape is read.
    test::write_text(path, R"({"credentials": [
        {"account": "Bob Smith", "password_phc": "not a hash", "note": ""},
        {"account": " bob smith ", "token_sha256": "x", "note": "second note", "quota_bytes": 5},
        {"account": "bob smith", "token_sha256": null, "note": "third", "quota_bytes": -3, "max_computers": 7},
        {"account": "carol", "password_phc": null, "status": " suspended ", "expires": " 2030-12-31 "},
        {"account": "carol", "status": "active", "max_computers": 99999999999},
        {"account": "dave", "status": "Suspended", "expires": "  ", "note": 5},
        {"account": 17},
        {"quota_bytes": 1.5}
    ]})");
    auto got = list_accounts(path);
    ASSERT_TRUE(got) << got.error().message();
    // The Bob entries merge under the first spelling, with the first note that isn't empty. A key
    // counts even when its value is null, hence two tokens for Bob and one password for carol. One
    // suspended entry marks carol, but dave's capital S does not match. 99999999999 is capped at
    // the largest 32-bit number. The last two entries have no usable name and share the nameless
    // account.
    std::vector<AccountSummary> want{
        {"Bob Smith", "bob-smith-7e50351d7a4c", 1, 2, "second note", 5, std::nullopt, false, 7},
        {"carol", "carol", 1, 0, "", std::nullopt, "2030-12-31", true, 4294967295u},
        {"dave", "dave", 0, 0, "", std::nullopt, std::nullopt, false, std::nullopt},
        {"", "account-e3b0c44298fc", 0, 0, "", std::nullopt, std::nullopt, false, std::nullopt},
    };
    EXPECT_EQ(*got, want);
    // Values that are not set are written as null, while an empty note stays an empty string.
    EXPECT_EQ(accounts_json({want[2]}), "[\n"
                                        "  {\n"
                                        "    \"name\": \"dave\",\n"
                                        "    \"id\": \"dave\",\n"
                                        "    \"passwords\": 0,\n"
                                        "    \"tokens\": 0,\n"
                                        "    \"note\": \"\",\n"
                                        "    \"quota_bytes\": null,\n"
                                        "    \"expires\": null,\n"
                                        "    \"suspended\": false,\n"
                                        "    \"max_computers\": null\n"
                                        "  }\n"
                                        "]");
}

TEST(Listing, EmptyMissingAndRefused) {
    TempDir dir;
    auto missing = list_accounts(dir / "none.json");
    // A missing file lists as no accounts here, whereas load_accounts refuses it.
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    EXPECT_EQ(accounts_json(*missing), "[]");
    test::write_text(dir / "empty.json", R"({"credentials": []})");
    EXPECT_TRUE(list_accounts(dir / "empty.json")->empty());
    test::write_text(dir / "bad.json", R"({"credentials": "none"})");
    auto bad = list_accounts(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), (dir / "bad.json").string() + " has no \"credentials\" list in it");
}

TEST(Listing, Words) {
    auto with = [](std::size_t p, std::size_t t) {
        AccountSummary s;
        s.passwords = p;
        s.tokens = t;
        return credential_kinds_words(s);
    };
    // One of a kind gets an article, more get a number, and a kind with none is left out.
    EXPECT_EQ(with(1, 2), "a password and 2 enrollment tokens");
    EXPECT_EQ(with(3, 0), "3 passwords");
    EXPECT_EQ(with(0, 1), "an enrollment token");
    EXPECT_EQ(with(0, 0), "nothing - no credential");

    const std::int64_t last_second = 1924991999;  // 2030-12-31 23:59:59 UTC
    struct Case {
        AccountSummary account;
        std::int64_t now;
        std::string want;
    };
    // 500'000'000'000 bytes read as 500 GB, so a GB is 10^9 bytes. A quota of 0 reads "lapsed",
    // and a missing computer limit is left out. "someday" is no day, so it can't be found to have
    // ended and stays "through".
    const Case cases[] = {
        {{"a", "a", 0, 0, "", 500'000'000'000, "2030-12-31", false, 3}, last_second,
         "500 GB, 3 computers, through 2030-12-31"},
        {{"a", "a", 0, 0, "", 500'000'000'000, "2030-12-31", false, 3}, last_second + 1,
         "500 GB, 3 computers, ended 2030-12-31"},
        {{"a", "a", 0, 0, "", std::nullopt, std::nullopt, true, 1}, 0, "unlimited, 1 computer, suspended"},
        {{"a", "a", 0, 0, "", 0, "someday", false, std::nullopt}, last_second + 1, "lapsed, through someday"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_words(c.account, c.now), c.want);
}
