/*
 * Exercises checking, making and verifying password hashes in PHC string form. The strings come
 * from handwritten literals, from libargon2's own encoder and from hash_password.
 * check_password_phc gives either an error text or an optional warning, so a weak but usable
 * string still succeeds. verify_password gives true or false, or nothing when the string cannot be
 * used. Taking strings from libargon2 shows that the store agrees with the library's format and
 * not just with its own writer.
 */
#include "crypto/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

using namespace ostrel::crypto;

namespace {

// A PHC string made by libargon2 itself, with the given type and costs.
std::string made_by_libargon2(argon2_type type, std::uint32_t m, std::uint32_t t, const std::string& password) {
    const std::string salt = "saltsaltsaltsalt";
    // argon2_encodedlen counts the terminating NUL too, so the buffer is one longer than the text
    // and is cut back at that NUL below.
    std::string encoded(argon2_encodedlen(t, m, 1, static_cast<std::uint32_t>(salt.size()), 32, type), '\0');
    // libargon2 takes the passes before the memory, the reverse of this helper's own parameters.
    // The null pointer means the raw hash is not wanted, just the encoded string.
    int rc = argon2_hash(t, m, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32,
                         encoded.data(), encoded.size(), type, ARGON2_VERSION_13);
    EXPECT_EQ(rc, ARGON2_OK);
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// These two wrap the reason when a string cannot be read as PHC at all. Strings that read but
// cannot be used get a message of their own without them.
const std::string kPrefix = "is not a password hash this store can read (";
const std::string kSuffix =
    ").  Write it with PHP's password_hash($password, PASSWORD_ARGON2ID), or the hash-password subcommand.";

}  // namespace

// When a string breaks several rules, the first rule decides the message. "$argon2id$v=x$m=1" also
// lacks a salt and a hash, but the bad version is reported; the scrypt string is refused for its
// algorithm before its ln parameter is looked at.
TEST(PasswordHash, CheckRefusesInRuleOrder) {
    // Unpadded base64 holds six bits a character: 22 characters carry the 128 bits of the salt,
    // and 43 carry the 256 bits of the hash.
    const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";  // 16 bytes
    const std::string hash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 bytes
    struct Case {
        std::string phc;
        std::string want;
    };
    // Some inputs sit right beside a limit: m=7 is one short of 8 KiB for one lane, and t=0 and
    // p=0 are one below the minimum. m=99999999999 does not fit in 32 bits, and the salt c2FsdA
    // decodes to 4 bytes. The bcrypt string has its own message although it is not Argon2 at all.
    const Case cases[] = {
        {"$2y$10$abcdefghijklmnopqrstuv",
         "is a bcrypt hash, which is what PHP writes with PASSWORD_DEFAULT or PASSWORD_BCRYPT.  Write it with "
         "password_hash($password, PASSWORD_ARGON2ID)."},
        {"", kPrefix + "it does not begin with a dollar sign and the algorithm's name" + kSuffix},
        {"$", kPrefix + "it has an empty field between two dollar signs" + kSuffix},
        {" $argon2id$v=19$m=65536,t=4,p=1$" + salt + "$" + hash,
         kPrefix + "it does not begin with a dollar sign and the algorithm's name" + kSuffix},
        {"$Argon2id", kPrefix + "its algorithm's name may hold only a-z, 0-9 and -, at most 32 of them" + kSuffix},
        {"$argon2id$v=x$m=1", kPrefix + "its version x is not a whole number" + kSuffix},
        {"$argon2id$v=19$m=65536,t$" + salt + "$" + hash,
         kPrefix + "its parameter t has no value; parameters are written name=value" + kSuffix},
        {"$argon2id$v=19$m=65536,m=1$" + salt + "$" + hash, kPrefix + "its parameter m is given twice" + kSuffix},
        {"$argon2id$v=19$m=65536,t=4,p=1$not*base64$" + hash, kPrefix + "its salt is not unpadded base64" + kSuffix},
        {"$argon2id$v=19$m=65536,t=4,p=1$" + salt + "$" + hash + "=",
         kPrefix + "its hash is not unpadded base64" + kSuffix},
        {"$argon2id$v=19$m=65536,t=4,p=1$" + salt + "$" + hash + "$x", kPrefix + "it goes on after its hash" + kSuffix},
        {"$argon2i$v=19$m=65536,t=4,p=1$" + salt + "$" + hash,
         "is an argon2i hash.  Only argon2id is accepted - PHP's PASSWORD_ARGON2ID."},
        {"$scrypt$ln=15,r=8,p=1$" + salt + "$" + hash,
         "is an scrypt hash.  Only argon2id is accepted - PHP's PASSWORD_ARGON2ID."},
        {"$argon2id$v=19$m=65536,t=4,p=1$" + salt, "is missing its salt or its hash"},
        {"$argon2id$v=19$m=65536,t=4,p=1", "is missing its salt or its hash"},
        {"$argon2id$v=19$m=65536,t=4,p=1,x=2$" + salt + "$" + hash,
         "has parameters that cannot be used (x is not a parameter of Argon2 (m, t and p are))"},
        {"$argon2id$v=19$m=65536,t=0,p=1$" + salt + "$" + hash,
         "has parameters that cannot be used (t=0 is less than the one pass Argon2 needs)"},
        {"$argon2id$v=19$m=65536,t=4,p=0$" + salt + "$" + hash,
         "has parameters that cannot be used (p=0 is not from 1 to 16777215 lanes)"},
        {"$argon2id$v=19$m=7,t=4,p=1$" + salt + "$" + hash,
         "has parameters that cannot be used (m=7 is less than the 8 KiB per lane that Argon2 needs)"},
        {"$argon2id$v=19$m=99999999999,t=4,p=1$" + salt + "$" + hash,
         "has parameters that cannot be used (m=99999999999 is not a whole number that Argon2 takes)"},
        {"$argon2id$v=19$t=4,p=1$" + salt + "$" + hash,
         "has parameters that cannot be used (m, the memory cost, is missing)"},
        {"$argon2id$v=18$m=65536,t=4,p=1$" + salt + "$" + hash,
         "has parameters that cannot be used (version 18 is not one of Argon2's (16 or 19))"},
        {"$argon2id$v=19$m=65536,t=4,p=1$c2FsdA$" + hash,
         "has parameters that cannot be used (a salt of 4 bytes is shorter than the 8 that Argon2 needs)"},
    };
    for (const auto& c : cases) {
        auto got = check_password_phc(c.phc);
        ASSERT_FALSE(got) << c.phc;
        // Each message starts with "is" or "has", so it reads on from whatever name the caller
        // puts before it.
        EXPECT_EQ(got.error(), c.want) << c.phc;
    }
}

TEST(PasswordHash, CheapHashesAreAcceptedWithAWarning) {
    // There are two layers here: the outer result says the string is accepted, the inner optional
    // holds the warning, if there is one.
    auto cheap = check_password_phc(made_by_libargon2(Argon2_id, 4096, 3, "pw"));
    ASSERT_TRUE(cheap);
    EXPECT_EQ(*cheap, "a password hash uses 4096KB and 3 pass(es), which is cheaper to attack than it should be.  "
                      "PHP's defaults, and hash-password's, are 65536KB and 4.");
    // Memory and passes are judged together: 19456 KiB with one pass draws a warning, while the
    // same memory with two passes below does not.
    auto one_pass = check_password_phc(made_by_libargon2(Argon2_id, 19456, 1, "pw"));
    ASSERT_TRUE(one_pass);
    EXPECT_TRUE(one_pass->has_value());

    auto fine = check_password_phc(made_by_libargon2(Argon2_id, 19456, 2, "pw"));
    ASSERT_TRUE(fine);
    EXPECT_FALSE(fine->has_value());
    // No version written means version 19; the version and lanes are otherwise not checked.
    auto old = made_by_libargon2(Argon2_id, 19456, 2, "pw");
    // The stored hash was computed for version 19, so it no longer matches its label. The check
    // still passes because it takes no password and judges the string alone.
    old.replace(old.find("v=19$"), 5, "v=16$");
    EXPECT_TRUE(check_password_phc(old));
}

TEST(PasswordHash, HashPasswordMakesFreshSaltedStrings) {
    auto a = hash_password("correct horse");
    auto b = hash_password("correct horse");
    ASSERT_TRUE(a && b);
    // The prefix up to the salt is 31 characters, then 22 of salt, a dollar sign and 43 of hash:
    // 31 + 22 + 1 + 43 = 97.
    EXPECT_EQ(a->size(), 97u);
    EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=65536,t=4,p=1$"));
    // Same password, different strings: the salt is new on every call, so hashes cannot be
    // compared as text and need verify_password.
    EXPECT_NE(*a, *b);
    for (const auto& phc : {*a, *b}) {
        auto checked = check_password_phc(phc);
        ASSERT_TRUE(checked);
        EXPECT_FALSE(checked->has_value());
        EXPECT_EQ(verify_password(phc, "correct horse"), true);
        // The trailing space counts, so passwords must not be trimmed. An empty optional would not
        // equal false, so this also shows that a wrong password is a real answer.
        EXPECT_EQ(verify_password(phc, "correct horse "), false);
    }
}

TEST(PasswordHash, VerifiesWithTheParametersOfTheString) {
    // Made elsewhere (libargon2's own encoder), with costs unlike ours.
    const std::string phc = made_by_libargon2(Argon2_id, 8192, 2, "s3cret pass");
    EXPECT_EQ(verify_password(phc, "s3cret pass"), true);
    EXPECT_EQ(verify_password(phc, "s3cret pasS"), false);
    // argon2i strings and strings that do not read are not verified at all.
    EXPECT_EQ(verify_password(made_by_libargon2(Argon2_i, 8192, 2, "s3cret pass"), "s3cret pass"), std::nullopt);
    // The salt and hash are missing, so there is nothing to compare with, and the answer is empty
    // instead of false.
    EXPECT_EQ(verify_password("$argon2id$v=19$m=8192,t=2,p=1", "s3cret pass"), std::nullopt);
}
