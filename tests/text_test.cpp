#include "text/digits.h"
#include "text/text.h"

#include <gtest/gtest.h>

using namespace ostrel::text;

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    struct Case { std::string in, want; };
    for (const auto& c : std::vector<Case>{
             {"", "\"\""},
             {"word\t", "\"word\\t\""},
             {"a\"b\\c", "\"a\\\"b\\\\c\""},
             {"line\nend\r", "\"line\\nend\\r\""},
             {std::string("\0\x1b\x7f", 3), "\"\\0\\u{1b}\\u{7f}\""},
             {"é", "\"é\""},
         }) {
        EXPECT_EQ(quote(c.in), c.want) << c.in;
    }
}

TEST(EscapeControls, LeavesPlainTextAndQuotesTextWithControls) {
    struct Case { std::string in, want; };
    for (const auto& c : std::vector<Case>{
             {"laptop \"kitchen\" é", "laptop \"kitchen\" é"},  // nothing to escape: as it is
             {"pc\nERROR serve: forged", "\"pc\\nERROR serve: forged\""},
             {"cr\rhere", "\"cr\\rhere\""},
             {"\x1b[31mred", "\"\\u{1b}[31mred\""},
             {"c1 \xc2\x9b" "2J", "\"c1 \\u{9b}2J\""},  // U+009B, a terminal's CSI
         }) {
        EXPECT_EQ(escape_controls(c.in), c.want) << c.in;
    }
}

TEST(DeclaredLength, ReadsAPlusAndDigitsWithin64Bits) {
    struct Case {
        std::string in;
        std::optional<std::uint64_t> size;
        bool beyond = false;
    };
    for (const auto& c : std::vector<Case>{
             {"0", 0}, {"+5", 5}, {"18446744073709551615", UINT64_MAX},
             {"18446744073709551616", std::nullopt, true}, {"+99999999999999999999999", std::nullopt, true},
             {"", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt}, {"++5", std::nullopt},
             {" 5", std::nullopt}, {"5\t", std::nullopt}, {"5x", std::nullopt}, {"\xc2\xb5", std::nullopt}}) {
        auto d = read_declared_length(c.in);
        EXPECT_EQ(d.size, c.size) << c.in;
        EXPECT_EQ(d.beyond_64_bits, c.beyond) << c.in;
    }
}
