/*
 * Checks that SHA-256 gives the known digests whether text is fed whole or in pieces, and that a
 * hundred fresh ids are distinct and hold 32 lowercase hex digits.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

using namespace ostrel::crypto;

TEST(Sha256, KnownDigestsOneShotAndStreaming) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 s;
    s.update("a");
    s.update("bc");
    EXPECT_EQ(to_hex(s.finish()), sha256_hex("abc"));
}

TEST(Ids, ThirtyTwoLowerHexAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = new_id();
        ASSERT_EQ(id.size(), 32u);
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_TRUE(is_hex64(sha256_hex("x")));
    // Two characters instead of 64, and z is no hex digit.
    EXPECT_FALSE(is_hex64("zz"));
}
