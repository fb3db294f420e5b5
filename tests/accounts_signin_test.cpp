/*
 * Signs in against a small accounts file that is written to a temporary folder and loaded afresh
 * for each fixture test. A name and secret go through check_account_credential, which accepts an
 * enrollment token by its hash or tries the secret as a password. Password checks need one of two
 * permits held by the loaded accounts and answer Busy when both are out, while a matching token
 * needs none. The last test creates that shortage with real threads instead of permits held by
 * hand.
 */
#include "accounts/signin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accounts_fixture.h"
#include "crypto/password.h"

using namespace ostrel;
using namespace ostrel::accounts;
using ostrel::test::quick_phc;
using ostrel::test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kAliceToken = "alice's enrollment token";
const std::string kBobToken = "bob's enrollment token";

// The parts are pasted into the JSON unescaped, so a name or hash given here must hold no quote or
// backslash.
std::string pw(const std::string& name, const std::string& phc) {
    return R"({"account": ")" + name + R"(", "password_phc": ")" + phc + "\"}";
}
std::string tok(const std::string& name, const std::string& token) {
    return R"({"account": ")" + name + R"(", "token_sha256": ")" + hash_token(token) + "\"}";
}

// The folder is declared before the accounts, so the accounts are destroyed first. Each test gets
// its own fixture, so permits held in one can't make another Busy.
class SignIn : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<Accounts> accounts;

    void SetUp() override {
        const fs::path path = dir / "accounts.json";
        // The order and spelling of the entries matter. "Alice" and "alice" are separate accounts
        // whose names differ only in case, carol has three passwords, and the two Bob Smiths share
        // one secret so that the file's order has to decide.
        test::write_text(path, R"({"credentials": [)" +
                                   tok("Alice", kAliceToken) + "," + tok("bob", kBobToken) + "," +
                                   pw("Alice", quick_phc("alice-one")) + "," +
                                   pw("alice", quick_phc("little alice")) + "," +
                                   pw("carol", quick_phc("carol-1", "salt1salt1salt1s")) + "," +
                                   pw("carol", quick_phc("carol-2", "salt2salt2salt2s")) + "," +
                                   pw("carol", quick_phc("carol-3", "salt3salt3salt3s")) + "," +
                                   pw("Bob Smith", quick_phc("shared secret")) + "," +
                                   pw("bob smith", quick_phc("shared secret", "othersaltothers")) + "]}");
        auto loaded = load_accounts(path);
        ASSERT_TRUE(loaded) << loaded.error().message();
        accounts = std::move(*loaded);
    }
};

using K = AccountCheck::Kind;
// Folder and name are given separately because they can differ: "Bob Smith" keeps its spelling as
// a name, but its folder is "bob-smith-7e50351d7a4c".
AccountCheck in(std::string folder, std::string name) { return {K::SignedIn, std::move(folder), std::move(name)}; }
const AccountCheck kRefused{K::Refused, {}, {}};

}  // namespace

TEST_F(SignIn, TokensAndPasswords) {
    struct Case {
        const char* name;
        std::string secret;
        AccountCheck want;
    };
    // The name is trimmed and matched without regard to ASCII case, but the secret must match
    // exactly. The answer carries the spelling of the entry that matched, not the typed one:
    // "alice" with "alice-one" signs in as "Alice", because that password belongs to the other
    // entry.
    const Case cases[] = {
        {"Alice", kAliceToken, in("Alice", "Alice")},
        {"ALICE", kAliceToken, in("Alice", "Alice")},    // any ASCII case of its folder
        {" Alice ", kAliceToken, in("Alice", "Alice")},
        {"Alice", kAliceToken + " ", kRefused},          // nothing is trimmed
        {"carol", kBobToken, kRefused},                  // another's token is tried as carol's password
        {"bob", "not the token", kRefused},              // a token-only account: the dummy hash refuses
        {"nobody", "whatever", kRefused},
        {"Alice", "alice-one", in("Alice", "Alice")},
        {"ALICE", "little alice", in("alice", "alice")},  // 'Alice' and 'alice' are tried together
        {"alice", "alice-one", in("Alice", "Alice")},
        {"carol", "carol-3", in("carol", "carol")},      // the third entry is reached
        {"carol", "carol-4", kRefused},
        {"BOB SMITH", "shared secret", in("bob-smith-7e50351d7a4c", "Bob Smith")},  // the earlier entry decides
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_account_credential(*accounts, c.name, c.secret), c.want) << c.name << " / " << c.secret;
}

TEST_F(SignIn, EnrollmentTokensAlone) {
    EXPECT_EQ(enrollment_token_account(*accounts, kBobToken), (NamedAccount{"bob", "bob"}));
    // The added newline becomes part of what is hashed, so the token is no longer found.
    EXPECT_EQ(enrollment_token_account(*accounts, kBobToken + "\n"), std::nullopt);
    // This is the well-known SHA-256 example for "abc", in lower-case hex. Another algorithm or
    // letter case would stop the hashes in existing accounts files from matching.
    EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(hash_token("abc "), hash_token("abc"));
}

TEST_F(SignIn, TwoPermitsThenBusyButTokensStillSignIn) {
    // The first permit stays held to the end. After the second is given back just one is free, so
    // the final check succeeds only if the password check returned the permit it used.
    auto first = accounts->try_password_permit();
    auto second = accounts->try_password_permit();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(check_account_credential(*accounts, "Alice", "alice-one").kind, K::Busy);
    // An unknown name is Busy too, not Refused, so it also needs a permit.
    EXPECT_EQ(check_account_credential(*accounts, "nobody", "x").kind, K::Busy);
    EXPECT_EQ(check_account_credential(*accounts, "alice", kAliceToken), in("Alice", "Alice"));
    second.reset();
    EXPECT_EQ(check_account_credential(*accounts, "Alice", "alice-one"), in("Alice", "Alice"));
    // The permit went back when the check ended.
    EXPECT_TRUE(accounts->try_password_permit());
}

TEST(SignInUnderLoad, AThirdCheckIsBusyWhileTwoRun) {
    TempDir dir;
    // Slow hashes (the store's own cost), so two wrong-password checks stay running a while.
    std::string entries;
    // Three entries make a wrong password cost three slow hashes, which widens the time in which
    // both permits are seen taken.
    for (int i = 0; i < 3; ++i) {
        auto phc = crypto::hash_password("slow-" + std::to_string(i));
        ASSERT_TRUE(phc);
        entries += pw("slow", *phc) + ",";
    }
    test::write_text(dir / "accounts.json", R"({"credentials": [)" + entries + tok("quick", "quick token") + "]}");
    auto loaded = load_accounts(dir / "accounts.json");
    ASSERT_TRUE(loaded);
    const Accounts& a = **loaded;

    // The look below takes a permit for a moment, so a check starting then may be Busy: it
    // tries again until it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> running;
    for (int i = 0; i < 2; ++i)
        running.emplace_back([&] {
            AccountCheck got = check_account_credential(a, "slow", "wrong");
            while (got.kind == K::Busy && std::chrono::steady_clock::now() < deadline)
                got = check_account_credential(a, "slow", "wrong");
            EXPECT_EQ(got.kind, K::Refused);
        });
    // Wait (with a deadline) until both permits are taken by the running checks.
    bool both_taken = false;
    while (!both_taken && std::chrono::steady_clock::now() < deadline) {
        // A permit won by this look is a temporary and goes back at the end of the statement. No
        // value means that both workers hold one.
        both_taken = !a.try_password_permit().has_value();
        if (!both_taken) std::this_thread::yield();
    }
    ASSERT_TRUE(both_taken);
    // Even a correct password is Busy here, which relies on both workers still being inside their
    // slow hashes.
    EXPECT_EQ(check_account_credential(a, "slow", "slow-0").kind, K::Busy);
    EXPECT_EQ(check_account_credential(a, "quick", "quick token"), in("quick", "quick"));
    for (auto& t : running) t.join();
    // Both permits are back once the threads are joined, and "slow-2" is the last of the three
    // entries, so all the earlier ones are passed over.
    EXPECT_EQ(check_account_credential(a, "slow", "slow-2"), in("slow", "slow"));
}
