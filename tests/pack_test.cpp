/*
 * Checks parse_pack from both sides: bodies it must refuse, with the exact error kind and text,
 * and bodies it must accept, with the entries and data they yield. Each test fills a table of
 * cases and runs them through one loop, so a new case is a new row. Rows that need a malformed or
 * unusual index write its JSON by hand and wrap it with raw_pack_body, while plain valid packs
 * come from pack_body.
 */
#include "pack/pack.h"

// g++ 12 warns falsely about string concatenation at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/packs.h"

using namespace ostrel;
using ostrel::test::pack_body;
using ostrel::test::pack_entry;
using ostrel::test::raw_pack_body;

namespace {

std::string hash_of(const std::string& s) { return crypto::sha256_hex(s); }

// Writes one index entry with no white space, and the expected messages count on that. With a
// 64-character hash and one-digit numbers an entry is 97 characters, so in "[" + entry + "] x" the
// stray x stands at column 101. A changed spacing or member order moves that column.
std::string entry_text(const std::string& hash, std::uint64_t offset, std::uint64_t length) {
    // The hash is pasted in unescaped, so it must hold no quote or backslash.
    return "{\"hash\":\"" + hash + "\",\"offset\":" + std::to_string(offset) +
           ",\"length\":" + std::to_string(length) + "}";
}

}  // namespace

TEST(ParsePack, Refusals) {
    const std::string five = "hello";
    const std::string h5 = hash_of(five);
    // Round brackets matter: braces would make a two-character string of the values 8 and 0xff.
    // Eight bytes of 0xff read as 2^64-1 in either byte order, so adding the size of the length
    // field to it would wrap around.
    std::string huge_n(8, '\xff');
    struct Case {
        const char* what;
        std::string body;
        PackError::Kind kind;
        std::string message;
    };
    // Most rows break one rule and keep the rest valid, so that the error can come from one check
    // alone. The row of 64 MiB + 1 carries only five bytes of data, which pins the length limit as
    // tested before the total is compared with the body.
    std::vector<Case> cases = {
        {"seven bytes", std::string(7, '\0'), PackError::Kind::TooShort,
         "the pack is too short to hold an index length"},
        {"n = 2^64-1", huge_n + "[]", PackError::Kind::IndexTooLong,
         "the pack index is 18446744073709551615 bytes, which is longer than the pack"},
        {"n past the end", raw_pack_body("[]", "").substr(0, 9), PackError::Kind::IndexTooLong,
         "the pack index is 2 bytes, which is longer than the pack"},
        {"n = 0 is no JSON", std::string(8, '\0'), PackError::Kind::BadIndex,
         "the pack index could not be read: EOF while parsing a value at line 1 column 0"},
        {"index not an array", raw_pack_body("{}", ""), PackError::Kind::BadIndex,
         "the pack index could not be read: invalid type: map, expected a sequence at line 1 column 0"},
        {"entry missing hash",
         raw_pack_body("[{\"offset\":0}]", five), PackError::Kind::BadIndex,
         "the pack index could not be read: missing field `hash` at line 1 column 13"},
        {"entry with hash twice",
         raw_pack_body("[{\"hash\":\"a\",\"hash\":\"b\"}]", five), PackError::Kind::BadIndex,
         "the pack index could not be read: duplicate field `hash` at line 1 column 19"},
        {"short array entry",
         raw_pack_body("[[\"" + h5 + "\",0]]", five), PackError::Kind::BadIndex,
         "the pack index could not be read: invalid length 2, expected struct PackEntry with 3 "
         "elements at line 1 column 71"},
        {"long array entry",
         raw_pack_body("[[\"" + h5 + "\",0,5,1]]", five), PackError::Kind::BadIndex,
         "the pack index could not be read: trailing characters at line 1 column 74"},
        {"text after the array", raw_pack_body("[" + entry_text(h5, 0, 5) + "] x", five),
         PackError::Kind::BadIndex,
         "the pack index could not be read: trailing characters at line 1 column 101"},
        {"empty index", raw_pack_body("[]", ""), PackError::Kind::Empty, "the pack holds no chunks"},
        {"short hash", raw_pack_body("[" + entry_text(h5.substr(1), 0, 5) + "]", five),
         PackError::Kind::BadHash, "chunk 0 has a hash that is not 64 hex characters"},
        {"length 0", raw_pack_body("[" + entry_text(h5, 0, 0) + "]", ""),
         PackError::Kind::ImplausibleLength,
         "chunk 0 claims to be 0 bytes, which is not a plausible chunk"},
        {"length 64 MiB + 1", raw_pack_body("[" + entry_text(h5, 0, 67108865) + "]", five),
         PackError::Kind::ImplausibleLength,
         "chunk 0 claims to be 67108865 bytes, which is not a plausible chunk"},
        {"first offset 1", raw_pack_body("[" + entry_text(h5, 1, 5) + "]", five),
         PackError::Kind::NotContiguous,
         "chunk 0 starts at 1 where 0 was expected: chunks must be contiguous and in order"},
        {"one byte short", raw_pack_body("[" + entry_text(h5, 0, 5) + "]", five + "!"),
         PackError::Kind::LengthMismatch, "the index accounts for 5 bytes but the body holds 6"},
        {"wrong hash in entry 1",
         raw_pack_body("[" + entry_text(h5, 0, 5) + "," + entry_text(h5, 5, 5) + "]", five + "world"),
         PackError::Kind::HashMismatch,
         "chunk 1 hashes to " + hash_of("world") + " but was sent as " + h5},
        // Structure before hashes: a wrong hash in entry 0 and a length of 0 in entry 1.
        {"structure first",
         raw_pack_body("[" + entry_text(hash_of("x"), 0, 5) + "," + entry_text(h5, 5, 0) + "]", five),
         PackError::Kind::ImplausibleLength,
         "chunk 1 claims to be 0 bytes, which is not a plausible chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = parse_pack(c.body);
        // Ends the whole test at the first body wrongly accepted, since error() below may be read
        // only when there is no value; later rows then go unrun.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(pack_error_text(got.error()), c.message);
    }
}

TEST(ParsePack, AcceptsWhatTheFormatAllows) {
    const std::string five = "hello";
    const std::string h5 = hash_of(five);
    std::string upper = h5;
    // toupper is undefined for a negative char, hence the cast to unsigned char. Digits stay as
    // they are; only a to f change.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string body;
        // In index order, spelled as the index spells them, with a repeated chunk listed twice.
        std::vector<std::string> hashes;
        std::string data;
    };
    // 64 * 1024 * 1024 bytes, the greatest length accepted; the refusals test holds the other
    // side, 67108865. The body, the expected data and the table's copies each take another 64 MiB.
    std::string big(67108864, 'z');
    std::vector<Case> cases = {
        {"one chunk", pack_body({five}), {h5}, five},
        {"hash in capitals kept as sent", raw_pack_body("[" + entry_text(upper, 0, 5) + "]", five),
         {upper}, five},
        {"an unknown member passed over",
         raw_pack_body("[{\"comment\":[1,{\"x\":2}],\"length\":5,\"offset\":0,\"hash\":\"" + h5 + "\"}]",
                       five),
         {h5}, five},
        {"white space between the tokens",
         raw_pack_body("[ {\"hash\" : \"" + h5 + "\" ,\n \"offset\" : 0 , \"length\"\t: 5 } ]", five),
         {h5}, five},
        {"members in another order",
         raw_pack_body("[{\"offset\":0,\"length\":5,\"hash\":\"" + h5 + "\"}]", five), {h5}, five},
        {"entry as an array", raw_pack_body("[[\"" + h5 + "\",0,5]]", five), {h5}, five},
        {"white space after the index", raw_pack_body("[" + entry_text(h5, 0, 5) + "]\n  ", five),
         {h5}, five},
        {"the same chunk twice", pack_body({five, five}), {h5, h5}, five + five},
        {"a chunk of 64 MiB", pack_body({big}), {hash_of(big)}, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = parse_pack(c.body);
        ASSERT_TRUE(got) << pack_error_text(got.error());
        // Must stop the test on a mismatch, or the loop below could index past the end of
        // entries().
        ASSERT_EQ(got->entries().size(), c.hashes.size());
        for (std::size_t i = 0; i < c.hashes.size(); ++i) EXPECT_EQ(got->entries()[i].hash, c.hashes[i]);
        // EXPECT_EQ would print both strings on a failure, 64 MiB each in the last row.
        EXPECT_TRUE(got->data() == c.data);
    }
}
