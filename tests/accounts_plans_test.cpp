/*
 * Runs the plan readers over tables of typed text and compares either the value or the whole
 * refusal sentence. A quota has two layers: the outer result says whether the text was readable,
 * and the optional inside it is empty for unlimited, so unlimited and the 0 of a lapsed plan stay
 * apart. The computer limit and the end day follow the same pattern, and the last tests cover
 * quotas put back into words and new tokens.
 */
#include "accounts/plans.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace ostrel::accounts;

namespace {
using Quota = std::optional<std::uint64_t>;
using Limit = std::optional<std::uint32_t>;
using End = std::optional<std::string>;
}  // namespace

TEST(Plans, QuotaWordsRead) {
    struct Case {
        std::string typed;
        Quota want;
    };
    // A bare number counts decimal gigabytes, so "1e3" is 1000 GB, or 1'000'000'000'000 bytes.
    // "18446744073.709551616" comes to 2^64 bytes, one more than 64 bits hold, and is capped at
    // the maximum rather than wrapping to 0, which would read as lapsed.
    const Case cases[] = {
        {"500", 500'000'000'000},
        {"1.5 TB", 1'500'000'000'000},
        {"1.5tb", 1'500'000'000'000},
        {"1.5 T", 1'500'000'000'000},
        {"750 MB", 750'000'000},
        {"2g", 2'000'000'000},
        {"1e3", 1'000'000'000'000},
        {" +.5 GB ", 500'000'000},
        {"0", 0},
        {"lapsed", 0},
        {"LAPSED", 0},
        {"0.0000000001", 0},            // rounds to nothing
        {"0.0000000015", 2},            // 1.5 bytes: halves away from zero
        {"Unlimited", std::nullopt},
        {"NONE", std::nullopt},
        {"No Limit", std::nullopt},
        {"  ", std::nullopt},
        {"", std::nullopt},
        {"20000000000 TB", 18'446'744'073'709'551'615ull},  // capped, never converted unchecked
        {"18446744073.709551616", 18'446'744'073'709'551'615ull},
        {"1e300", 18'446'744'073'709'551'615ull},
    };
    for (const auto& c : cases) {
        auto got = parse_quota(c.typed);
        // The error is read only when the assertion fails, since a good result has none.
        ASSERT_TRUE(got) << c.typed << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.typed;
    }
}

TEST(Plans, QuotaRefusals) {
    struct Case {
        std::string typed;
        std::string want;
    };
    // The typed text is quoted as it came, while the blamed unit is lower-cased ("2 PB" gives
    // "pb"). In "1e" the letter is taken for a unit, but "1e+ gb" has a unit already, so there the
    // number is at fault. "-0" is refused although it equals zero, and "1e400", beyond the largest
    // double, is refused where "1e300" is capped.
    const Case cases[] = {
        {"no  limit", "\"no  limit\" - a quota is a number of gigabytes, or \"1.5 TB\", or \"unlimited\", not \"limit\""},
        {"2 PB", "\"2 PB\" - a quota is a number of gigabytes, or \"1.5 TB\", or \"unlimited\", not \"pb\""},
        {"five", "\"five\" - a quota is a number of gigabytes, or \"1.5 TB\", or \"unlimited\", not \"five\""},
        {"3 Gö", "\"3 Gö\" - a quota is a number of gigabytes, or \"1.5 TB\", or \"unlimited\", not \"gö\""},
        {"1,5 TB", "\"1,5 TB\" is not a number of gigabytes.  Try 500, 1.5 TB, unlimited, or lapsed."},
        {"TB", "\"TB\" is not a number of gigabytes.  Try 500, 1.5 TB, unlimited, or lapsed."},
        {" . GB", "\" . GB\" is not a number of gigabytes.  Try 500, 1.5 TB, unlimited, or lapsed."},
        {"1e", "\"1e\" - a quota is a number of gigabytes, or \"1.5 TB\", or \"unlimited\", not \"e\""},
        {"1e+ gb", "\"1e+ gb\" is not a number of gigabytes.  Try 500, 1.5 TB, unlimited, or lapsed."},
        {"-5", "\"-5\" is not a quota anybody could hold"},
        {"-0", "\"-0\" is not a quota anybody could hold"},
        {"1e400", "\"1e400\" is not a quota anybody could hold"},
    };
    for (const auto& c : cases) {
        auto got = parse_quota(c.typed);
        ASSERT_FALSE(got) << c.typed;
        EXPECT_EQ(got.error(), c.want) << c.typed;
    }
}

TEST(Plans, ComputersAndEndsRead) {
    struct LimitCase {
        std::string typed;
        tl::expected<Limit, std::string> want;
    };
    // Limits are not capped as quotas are: 4294967295 is the largest 32-bit value and 4294967296
    // is refused. Zero has its own sentence, so it can't be mistaken for unlimited. A tab in the
    // typed text appears in the message as a backslash and a t.
    const LimitCase limits[] = {
        {"+3", Limit(3)},
        {" 12 ", Limit(12)},
        {"4294967295", Limit(4294967295u)},
        {"Any", Limit()},
        {"unlimited", Limit()},
        {"", Limit()},
        {"0", tl::unexpected(std::string("a plan allows at least 1 computer; \"unlimited\" is any number"))},
        {"-1", tl::unexpected(std::string("\"-1\" is not a number of computers, or \"unlimited\""))},
        {"+", tl::unexpected(std::string("\"+\" is not a number of computers, or \"unlimited\""))},
        {"4294967296", tl::unexpected(std::string("\"4294967296\" is not a number of computers, or \"unlimited\""))},
        {" 2.5\t", tl::unexpected(std::string("\" 2.5\\t\" is not a number of computers, or \"unlimited\""))},
    };
    for (const auto& c : limits) EXPECT_EQ(parse_max_computers(c.typed), c.want) << c.typed;

    struct EndCase {
        std::optional<std::string> typed;
        tl::expected<End, std::string> want;
    };
    const EndCase ends[] = {
        {std::nullopt, End()},
        {"None", End()},
        {"  ", End()},
        {" 2031-01-31 ", End("2031-01-31")},
        {"31/01/2031",
         tl::unexpected(std::string("expires \"31/01/2031\" is not a day written as YYYY-MM-DD"))},
    };
    for (const auto& c : ends) {
        // The view points into the table's own string, which outlives the call. Absent text stays
        // distinct from blank text on the way in, though both mean no end.
        auto typed = c.typed ? std::optional<std::string_view>(*c.typed) : std::nullopt;
        EXPECT_EQ(parse_expires_input(typed), c.want) << c.typed.value_or("(no text)");
    }
}

TEST(Plans, QuotasInWords) {
    EXPECT_EQ(quota_words(std::nullopt), "unlimited");
    EXPECT_EQ(quota_words(0), "lapsed");
    EXPECT_EQ(quota_words(1'500'000'000'000), "1.5 TB");
    // The phrase brings its own leading comma, so it can be put straight after other words;
    // unlimited adds nothing.
    EXPECT_EQ(quota_phrase(std::nullopt), "");
    EXPECT_EQ(quota_phrase(0), ", with a lapsed plan");
    EXPECT_EQ(quota_phrase(500'000'000'000), ", 500 GB to hold");
}

TEST(Plans, NewTokensAreFreshHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string t = new_token();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    // The set drops duplicates, so 20 entries mean that no token came twice.
    EXPECT_EQ(seen.size(), 20u);
}
