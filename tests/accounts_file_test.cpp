/*
 * Checks how a credentials file is read into a CredentialSet: which files are refused and in what
 * words, and what the set holds when the file is accepted. The helpers build JSON from fragments
 * of members, the fixture writes the text to a temporary file, and parse_accounts_file gives back
 * the set or an error string. Expected messages carry {p} where the file's path belongs, and
 * with_path fills it in. Messages are compared whole, so a change of wording in the parser needs
 * the same change here.
 */
#include "accounts/file.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts_fixture.h"

using namespace ostrel;
using namespace ostrel::accounts;
using ostrel::test::kSomePhc;
using ostrel::test::TempDir;
using ostrel::test::with_path;

namespace {

// Lower-case hex of the required length, so it passes the check on token hashes where a test is
// about something else.
const std::string kToken = std::string(64, 'a');

// Takes the members without their braces, so a case can add further members to what pw or tok
// returns.
std::string one(const std::string& members) { return R"({"credentials": [{)" + members + "}]}"; }
// Two entries in one file, for the faults that appear when entries of the same account disagree,
// and for the order in which faults are found.
std::string two(const std::string& first, const std::string& second) {
    return R"({"credentials": [{)" + first + "}, {" + second + "}]}";
}
std::string pw(const std::string& name) { return R"("account": ")" + name + R"(", "password_phc": ")" + kSomePhc + "\""; }
// Gives a hash of its own to the cases that need a wrong length or upper-case digits; the name and
// the hash go in unescaped.
std::string tok(const std::string& name, const std::string& hash = kToken) {
    return R"("account": ")" + name + R"(", "token_sha256": ")" + hash + "\"";
}

// Every read overwrites the same file, so cases in a loop do not see each other's text.
class CredentialsFile : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path path = dir / "accounts.json";
    tl::expected<CredentialSet, std::string> read(const std::string& text) {
        test::write_text(path, text);
        return parse_accounts_file(path);
    }
};

}  // namespace

// Holds one text for each fault with the full message it must give. Faults of JSON and of member
// types come with a line and column; faults in what a credential says name the account instead.
TEST_F(CredentialsFile, EveryRefusalInItsWords) {
    struct Case {
        std::string text;
        std::string want;  // {p} is the file's path
    };
    // Columns count from 1 and point at where reading stopped: in {"credentials": 5} the 5 is the
    // 17th character. Columns such as 170 also count the sample hash, so a sample of another
    // length or a change to pw or one moves them. The number 4294967296 is 2^32, one more than a
    // u32 holds. A token hash is not trimmed, so a leading blank is refused like a 65th digit, and
    // a status must match in case.
    const Case cases[] = {
        {"\xEF\xBB\xBF{\"credentials\": []}", "{p} is not a credentials file: expected value at line 1 column 1"},
        {"{}", "{p} is not a credentials file: missing field `credentials` at line 1 column 2"},
        {R"({"credentials": [], "credentials": []})",
         "{p} is not a credentials file: duplicate field `credentials` at line 1 column 33"},
        {R"({"credentials": 5})",
         "{p} is not a credentials file: invalid type: integer `5`, expected a sequence at line 1 column 17"},
        {"[5]", "{p} is not a credentials file: invalid type: integer `5`, expected a sequence at line 1 column 2"},
        {"5", "{p} is not a credentials file: invalid type: integer `5`, expected struct AccountsFile at line 1 column 1"},
        {R"({"credentials": [5]})",
         "{p} is not a credentials file: invalid type: integer `5`, expected struct Credential at line 1 column 18"},
        {one(R"("password_phc": "x")"), "{p} is not a credentials file: missing field `account` at line 1 column 38"},
        {one(pw("bob") + R"(, "quota_bytes": -1)"),
         "{p} is not a credentials file: invalid value: integer `-1`, expected u64 at line 1 column 170"},
        {one(pw("bob") + R"(, "quota_bytes": 1.5)"),
         "{p} is not a credentials file: invalid type: floating point `1.5`, expected u64 at line 1 column 171"},
        {one(pw("bob") + R"(, "note": null)"),
         "{p} is not a credentials file: invalid type: null, expected a string at line 1 column 165"},
        {one(pw("bob") + R"(, "max_computers": 4294967296)"),
         "{p} is not a credentials file: invalid value: integer `4294967296`, expected u32 at line 1 column 180"},
        {one(R"("account": " ", "password_phc": "x")"), "a credential in {p} has no account name"},
        {one(pw("bob") + R"(, "second_factor": "")"),
         "the credential for bob in {p} asks for a second factor, which this build cannot check.  Remove it, or "
         "run a build that can - it will not be ignored."},
        {one(R"("account": " bob ")"),
         "the credential for bob in {p} has neither a token_sha256 nor a password_phc, so nothing could ever sign "
         "in with it"},
        {one(R"("account": "bob", "password_phc": "$2y$10$abc")"),
         "the password for bob in {p} is a bcrypt hash, which is what PHP writes with PASSWORD_DEFAULT or "
         "PASSWORD_BCRYPT.  Write it with password_hash($password, PASSWORD_ARGON2ID)."},
        {one(R"("account": "bob", "password_phc": "$argon2i$v=19$m=65536,t=4,p=1$c2FsdHNhbHRzYWx0c2FsdA$)"
             R"(AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")"),
         "the password for bob in {p} is an argon2i hash.  Only argon2id is accepted - PHP's PASSWORD_ARGON2ID."},
        {one(pw("bob") + R"(, "token_sha256": ")" + kToken + "\""),
         "the credential for bob in {p} has both a token_sha256 and a password_phc.  A credential is one or the "
         "other; write two entries for an account that wants both."},
        {one(tok("bob", std::string(63, 'a'))),
         "the credential for bob in {p} has a token hash that is not 64 hex characters.  See the hash-token "
         "subcommand."},
        {one(tok("bob", std::string(65, 'a'))),
         "the credential for bob in {p} has a token hash that is not 64 hex characters.  See the hash-token "
         "subcommand."},
        {one(tok("bob", " " + std::string(64, 'a'))),
         "the credential for bob in {p} has a token hash that is not 64 hex characters.  See the hash-token "
         "subcommand."},
        {two(pw("Bob Smith") + R"(, "quota_bytes": 10)", tok("bob smith") + R"(, "quota_bytes": 20)"),
         "the credentials for bob smith in {p} disagree about its quota (10 and 20 bytes).  An account has one "
         "quota; give every entry for it the same quota_bytes, or leave it off all but one."},
        {one(pw("bob") + R"(, "expires": "2030-02-30")"),
         "the credential for bob in {p} has an expires that \"2030-02-30\" is not a day written as YYYY-MM-DD"},
        {two(pw("bob") + R"(, "expires": "2031-01-01")", tok("bob") + R"(, "expires": "2031-01-02")"),
         "the credentials for bob in {p} disagree about when its plan ends (2031-01-01 and 2031-01-02).  An "
         "account has one plan; give every entry for it the same expires, or leave it off all but one."},
        {one(pw("bob") + R"(, "max_computers": 0)"),
         "the credential for bob in {p} allows 0 computers, which no plan does.  Leave max_computers off for any "
         "number, or give at least 1."},
        {two(pw("bob") + R"(, "max_computers": 2)", tok("bob") + R"(, "max_computers": 3)"),
         "the credentials for bob in {p} disagree about how many computers it may have (2 and 3).  An account has "
         "one plan; give every entry for it the same max_computers, or leave it off all but one."},
        {one(pw("bob") + R"(, "status": "Active")"),
         "the credential for bob in {p} has a status of \"Active\", which this store does not know.  It is "
         "\"active\" or \"suspended\", or left out."},
        // The first fault ends the reading.
        {two(R"("account": "")", pw("bob") + R"(, "status": "x")"), "a credential in {p} has no account name"},
    };
    for (const auto& c : cases) {
        auto got = read(c.text);
        // The failing text is printed because many cases differ in one member only.
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), with_path(c.want, path)) << c.text;
    }
}

// Both faults are reported as "could not read", unlike a file that reads as text but does not
// parse.
TEST_F(CredentialsFile, UnreadableFiles) {
    auto missing = parse_accounts_file(dir / "nowhere.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), with_path("could not read {p}: No such file or directory", dir / "nowhere.json"));
    // The byte EB starts a three-byte sequence in UTF-8, but a quotation mark follows it, so the
    // text is not valid.
    auto latin1 = read("{\"credentials\": [{\"account\": \"Zo\xEB\"}]}");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error(), with_path("could not read {p}: stream did not contain valid UTF-8", path));
}

TEST_F(CredentialsFile, SecondFactorValuesAreNeverShown) {
    // Whatever its JSON type, the value stays out of the message.
    for (std::string value : {R"("123456")", R"("otpauth://totp/bob?secret=JBSWY3DPEHPK3PXP")", "908172",
                              R"({"totp": "hunter2"})", "[918273]", "true"}) {
        auto got = read(one(pw("bob") + R"(, "second_factor": )" + value));
        ASSERT_FALSE(got);
        // Each message is searched for all the values, not just its own, so the fixed wording may
        // not contain one of them either, "true" included.
        for (std::string secret : {"123456", "JBFHX9CSUMMI2IFV", "908172", "hunter2", "918273", "true"})
            EXPECT_EQ(got.error().find(secret), std::string::npos) << got.error();
        // Makes sure the refusal is about the second factor; a file refused for another reason
        // would pass the search above without proving anything.
        EXPECT_NE(got.error().find("asks for a second factor"), std::string::npos);
    }
    // null is the same as leaving it out.
    EXPECT_TRUE(read(one(pw("bob") + R"(, "second_factor": null)")));
}

// One file with six entries for four accounts: Alice, alice, bob smith twice and carol twice. Its
// entries mix blank values, upper-case hashes, unknown members and terms given on one of two
// entries, to show how these come together by account.
TEST_F(CredentialsFile, WhatASetHolds) {
    const std::string upper(64, 'A');
    auto set = read(R"({"credentials": [)"
                    "{" + pw("Alice") + R"(, "quota_bytes": 18446744073709551615},)"
                    "{" + pw(" alice ") + R"(, "status": " ", "expires": "  "},)"
                    "{" + tok("Bob Smith", upper) + R"(, "quota_bytes": 10, "status": "active"},)"
                    "{" + pw("bob smith") + R"(, "status": "suspended", "max_computers": 3, "extra": [1, 2]},)"
                    "{" + tok("carol", upper) + R"(, "expires": " 2031-01-01 "},)"
                    "{" + pw("carol") + R"(, "expires": "2031-01-01"}], "other": true})");
    ASSERT_TRUE(set) << set.error();

    // Counts the entries as written, not the accounts they belong to.
    EXPECT_EQ(set->entries, 6u);
    EXPECT_EQ(set->quotas.at("Alice"), 9223372036854775807ull);  // capped at 2^63 - 1
    // Alice's quota must not pass to alice: one-word names that differ in case are separate
    // accounts.
    EXPECT_FALSE(set->quotas.contains("alice"));
    EXPECT_EQ(set->quotas.at("bob-smith-7e50351d7a4c"), 10u);  // the entry without a quota takes the account's
    // The limit stands on the second entry and the quota on the first, so a term counts for the
    // account whichever entry gives it.
    EXPECT_EQ(set->computer_limits.at("bob-smith-7e50351d7a4c"), 3u);
    // One entry says "active" and the other "suspended", and the account is suspended. The blank
    // status of alice counts as left out.
    EXPECT_EQ(set->suspended, std::set<std::string>{"bob-smith-7e50351d7a4c"});
    EXPECT_FALSE(set->plan_ends.contains("alice"));  // blank expires counts as left out
    // The two entries write the day with and without blanks around it; they agree because the day
    // is trimmed before it is compared.
    EXPECT_EQ(set->plan_ends.at("carol").text, "2031-01-01");
    // The first number is midnight UTC at the start of 2031-01-01. Adding 86400 seconds gives the
    // next midnight, so the last day is still part of the plan.
    EXPECT_EQ(set->plan_ends.at("carol").end, 1924992000 + 86400);

    // One token hash, kept lower-cased; the later entry's account wins.
    ASSERT_EQ(set->tokens.size(), 1u);
    // Bob Smith's entry and carol's carry the same hash in upper case, so bob smith's claim to it
    // is replaced.
    EXPECT_EQ(set->tokens.at(std::string(64, 'a')), (NamedAccount{"carol", "carol"}));

    // 'Alice' and 'alice' are two accounts whose passwords share one list, each keeping its own.
    ASSERT_EQ(set->passwords.at("alice").size(), 2u);
    // The list is found by the lower-cased name, and the folder in each item tells which account a
    // password belongs to.
    EXPECT_EQ(set->passwords.at("alice")[0].folder, "Alice");
    EXPECT_EQ(set->passwords.at("alice")[1].folder, "alice");
    EXPECT_EQ(set->passwords.at("alice")[1].name, "alice");
    // The name kept is the last entry's, trimmed.
    EXPECT_EQ(set->names.at("bob-smith-7e50351d7a4c"), "bob smith");
    // Names are kept by folder, so the two spellings of Bob Smith make one item and the total is
    // four.
    EXPECT_EQ(set->names.size(), 4u);
}

TEST_F(CredentialsFile, EmptyListsAndOtherShapes) {
    auto empty = read(R"({"credentials": [], "comment": "nobody yet"})");
    ASSERT_TRUE(empty);
    // A file with no credentials in it is valid, and the unknown "comment" beside the list is
    // passed over.
    EXPECT_EQ(empty->entries, 0u);
    // An entry written as an array of its members in declared order.
    auto as_array = read(R"({"credentials": [["dave", null, ")" + kSomePhc + R"(", "a note", 5]]})");
    ASSERT_TRUE(as_array) << as_array.error();
    // The 5 stands fifth, after account, token hash, password hash and note, so it is read as the
    // quota. The null in second place means no token, and the members after the quota may be left
    // off.
    EXPECT_EQ(as_array->quotas.at("dave"), 5u);
    // Only white space may stand around the object.
    EXPECT_TRUE(read(" \t\r\n{\"credentials\": []}\n "));
    // The object itself is complete here, so this fails just for the text that follows it.
    EXPECT_FALSE(read("{\"credentials\": []} x"));
}
