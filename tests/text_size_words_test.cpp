#include "text/size_words.h"

#include <gtest/gtest.h>

#include "text/case.h"

using namespace ostrel::text;

TEST(SizeWords, DecimalUnitsRoundAsShown) {
    struct Case {
        std::uint64_t bytes;
        const char* want;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1'000, "1000 bytes"},
        {800'673, "800673 bytes"},        // no step between bytes and MB, and no grouping
        {999'999, "999999 bytes"},
        {1'000'001, "1 MB"},
        {1'049'999, "1 MB"},              // within 0.05 of a whole number
        {1'050'001, "1.1 MB"},
        {1'000'000, "1 MB"},
        {50'000'000'000, "50 GB"},        // a plan typed "50"
        {1'550'000'000'000, "1.6 TB"},    // 50 GB and 1.5 TB of plans
        {1'500'000'000, "1.5 GB"},
        {1'960'000'000, "2 GB"},
        {1'940'000'000, "1.9 GB"},
        {1'950'000'000, "1.9 GB"},        // stored a hair under the tie
        {1'250'000'000, "1.2 GB"},        // an exact tie goes to the even digit
        {999'960'000, "1000 MB"},         // the unit is chosen before the rounding
        {1'000'000'000'000, "1 TB"},
        {500'000'000'000, "500 GB"},
        {18'446'744'073'709'551'615ull, "18446744.1 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_words(c.bytes), c.want) << c.bytes;
    // Signed counts, as SQLite keeps them, word the same; below zero is nothing.
    EXPECT_EQ(size_words(std::int64_t{1'500'000}), "1.5 MB");
    EXPECT_EQ(size_words(std::int64_t{-5}), "0 bytes");
}

TEST(Letters, AlphabeticAsUnicodeCountsIt) {
    for (char32_t cp : {U'a', U'Z', U'é', U'Ü', U'李', U'ß', U'Ω'}) EXPECT_TRUE(is_alphabetic(cp)) << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {U'1', U' ', U'-', U'.', U'€', U'٣'}) EXPECT_FALSE(is_alphabetic(cp)) << static_cast<std::uint32_t>(cp);
}
