/*
 * Loads a credentials file into a handle, asks the handle about accounts, then changes the file on
 * disk and checks what a reload makes of it. A reload goes by the file's time and size, and a file
 * that is gone or broken leaves the accounts read last in place. Each test has its own folder and
 * makes its log catcher before the first load, so that warnings from loading land in it.
 */
#include "accounts/handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "accounts_fixture.h"

using namespace ostrel;
using namespace ostrel::accounts;
using namespace std::chrono_literals;
using ostrel::test::kSomePhc;
using ostrel::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string file_of(const std::string& entries) { return R"({"credentials": [)" + entries + "]}"; }
// Both arguments are pasted in as raw JSON, with nothing escaped. `more` has to start with its own
// comma, as in entry("dave", R"(, "max_computers": 1)").
std::string entry(const std::string& name, const std::string& more = "") {
    return R"({"account": ")" + name + R"(", "password_phc": ")" + kSomePhc + "\"" + more + "}";
}

}  // namespace

TEST(AccountsHandle, LoadsAndAnswers) {
    TempDir dir;
    test::AccountsLog log;
    const fs::path path = dir / "accounts.json";
    test::write_text(path, file_of(entry("Alice") + "," + entry("bob", R"(, "status": "suspended")") + "," +
                                   entry("bob", R"(, "status": "active", "quota_bytes": 7)") + "," +
                                   entry("Carol", R"(, "expires": "2030-12-31", "max_computers": 2)") + "," +
                                   entry("dave", R"(, "max_computers": 1)")));
    auto accounts = load_accounts(path);
    ASSERT_TRUE(accounts) << accounts.error().message();
    const Accounts& a = **accounts;
    // Counts entries, not accounts: bob has two of the five, so only four accounts are listed
    // below.
    EXPECT_EQ(a.credential_count(), 5u);
    // The order is by character code, not by place in the file, so the capitals of Alice and Carol
    // come before bob.
    EXPECT_EQ(a.all_accounts(), (std::vector<NamedAccount>{{"Alice", "Alice"}, {"Carol", "Carol"},
                                                           {"bob", "bob"}, {"dave", "dave"}}));
    // A computer limit alone is no plan.
    EXPECT_EQ(a.accounts_without_plan(), (std::vector<NamedAccount>{{"Alice", "Alice"}, {"dave", "dave"}}));
    EXPECT_EQ(a.account_name("Alice"), "Alice");
    EXPECT_EQ(a.account_name("alice"), std::nullopt);  // lookups are exact
    // Only the second bob entry has a quota, so the entries of one account are read together.
    EXPECT_EQ(a.account_quota("bob"), 7u);
    EXPECT_EQ(a.account_quota("Alice"), std::nullopt);
    EXPECT_EQ(a.account_max_computers("Carol"), 2u);
    EXPECT_EQ(a.account_expires_text("Carol"), "2030-12-31");
    EXPECT_EQ(a.accounts_trouble(), std::nullopt);
    EXPECT_TRUE(log.take().empty());

    using K = AccountStanding::Kind;
    // One second before the 1924992000 at which the day after begins, so the two Carol checks sit
    // on either side of the end.
    const std::int64_t last_second = 1924991999;  // 2030-12-31 23:59:59 UTC
    EXPECT_EQ(a.account_standing("bob", 0), (AccountStanding{K::Suspended, {}}));  // one suspended entry is enough
    EXPECT_EQ(a.account_standing("Carol", last_second), (AccountStanding{K::Fine, {}}));
    EXPECT_EQ(a.account_standing("Carol", last_second + 1), (AccountStanding{K::Lapsed, "2030-12-31"}));
    // A name with no entry is Fine as well, so this answer alone does not show that an account
    // exists.
    EXPECT_EQ(a.account_standing("nobody", last_second + 1), (AccountStanding{K::Fine, {}}));
}

TEST(AccountsHandle, LoadRefusalsAndWarnings) {
    TempDir dir;
    test::AccountsLog log;
    auto missing = load_accounts(dir / "none.json");
    ASSERT_FALSE(missing);
    // The tail is the system's own text for the error, so this comparison depends on the
    // platform's wording.
    EXPECT_EQ(missing.error().message(), "could not read " + (dir / "none.json").string() + ": No such file or directory");
    EXPECT_TRUE(missing.error().causes().empty());

    test::write_text(dir / "empty.json", R"({"credentials": []})");
    auto empty = load_accounts(dir / "empty.json");
    ASSERT_TRUE(empty);
    // take() also empties the catcher, so the weak hash check further down sees its own warnings
    // and not this one.
    EXPECT_EQ(log.take(), std::vector<std::string>{"warning " + (dir / "empty.json").string() +
                                                   " holds no credentials, so nobody can sign in until one is added"});

    // A weak hash is accepted and warned about at every reading.
    const std::string weak = "$argon2id$v=19$m=4096,t=3,p=1$c2FsdHNhbHRzYWx0c2FsdA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // Written out by hand because entry() puts in kSomePhc, whose cost draws no warning.
    test::write_text(dir / "weak.json", file_of(R"({"account": "w", "password_phc": ")" + weak + "\"}"));
    ASSERT_TRUE(load_accounts(dir / "weak.json"));
    ASSERT_TRUE(load_accounts(dir / "weak.json"));
    // The figures come from the hash string itself: m=4096 is the memory in KB and t=3 the passes.
    const std::string warning =
        "warning a password hash uses 4096KB and 3 pass(es), which is cheaper to attack than it should be.  PHP's "
        "defaults, and hash-password's, are 65536KB and 4.";
    EXPECT_EQ(log.take(), (std::vector<std::string>{warning, warning}));
}

// The steps form one story: each starts from the file and the handle as the step before left them,
// so they can't be reordered or run alone.
TEST(AccountsHandle, ReloadFollowsTheFile) {
    TempDir dir;
    test::AccountsLog log;
    const fs::path path = dir / "accounts.json";
    const std::string good = file_of(entry("bob"));
    test::write_text(path, good);
    auto loaded = load_accounts(path);
    ASSERT_TRUE(loaded);
    Accounts& a = **loaded;
    auto stamp = [&] { return fs::last_write_time(path); };
    // Stamps are set by hand, at growing distances from the first, because two quick writes could
    // otherwise get the same time and a change would go unseen.
    auto set_stamp = [&](fs::file_time_type t) { fs::last_write_time(path, t); };
    auto first_stamp = stamp();

    using K = ReloadOutcome::Kind;
    struct Step {
        const char* what;
        std::function<void()> act;
        K want;
        // Whether accounts_trouble() holds a text after the step, which may come from an earlier
        // step: "still broken" reloads nothing yet keeps the trouble.
        bool trouble;
        std::optional<std::string> carol;  // account_name("carol") afterwards
    };
    const std::string with_carol = file_of(entry("bob") + "," + entry("carol"));
    const std::string same_size_other = file_of(entry("zzz"));  // as long as `good`
    // If the lengths differed, the size would give the change away and the "time and size kept"
    // step would test something else.
    ASSERT_EQ(same_size_other.size(), good.size());
    const Step steps[] = {
        {"nothing changed", [] {}, K::Unchanged, false, std::nullopt},
        {"touched, content the same", [&] { set_stamp(first_stamp + 5s); }, K::Reloaded, false, std::nullopt},
        {"content changed, time and size kept",
         [&] {
             // The time has to be read before the write, which changes it, and put back after.
             // With the size equal too, the reload sees no difference and zzz is not picked up.
             auto t = stamp();
             test::write_text(path, same_size_other);
             set_stamp(t);
         },
         K::Unchanged, false, std::nullopt},
        {"size changed, time kept",
         [&] {
             auto t = stamp();
             test::write_text(path, with_carol);
             set_stamp(t);
         },
         K::Reloaded, false, "carol"},
        {"content changed", [&] { test::write_text(path, with_carol); set_stamp(first_stamp + 10s); }, K::Reloaded,
         false, "carol"},
        {"deleted", [&] { fs::remove(path); }, K::Unchanged, false, "carol"},
        {"still deleted", [] {}, K::Unchanged, false, "carol"},
        {"put back", [&] { test::write_text(path, good); set_stamp(first_stamp + 20s); }, K::Reloaded, false,
         std::nullopt},
        {"broken", [&] { test::write_text(path, R"({"credentials": [{"account": "bob"}]})"); }, K::Failed, true,
         std::nullopt},
        {"still broken", [] {}, K::Unchanged, true, std::nullopt},
        {"mended", [&] { test::write_text(path, with_carol); set_stamp(first_stamp + 30s); }, K::Reloaded, false,
         "carol"},
    };
    for (const auto& s : steps) {
        s.act();
        // Exactly one reload for each step. A second call would find the file already seen and
        // answer Unchanged.
        auto got = a.reload_accounts();
        EXPECT_EQ(got.kind, s.want) << s.what;
        EXPECT_EQ(a.accounts_trouble().has_value(), s.trouble) << s.what;
        EXPECT_EQ(a.account_name("carol"), s.carol) << s.what;
        EXPECT_EQ(a.account_name("bob"), "bob") << s.what;  // what was read last keeps signing in
        if (got.kind == K::Reloaded) {
            EXPECT_EQ(got.entries, a.credential_count()) << s.what;
        }
        if (got.kind == K::Failed) {
            EXPECT_EQ(got.error, "the credential for bob in " + path.string() +
                                     " has neither a token_sha256 nor a password_phc, so nothing could ever sign in "
                                     "with it");
            // The failure is kept on the handle in the same words that the reload returned.
            EXPECT_EQ(a.accounts_trouble(), got.error);
        }
    }
}

TEST(AccountsHandle, SnapshotsOutliveAReload) {
    TempDir dir;
    test::AccountsLog log;
    const fs::path path = dir / "accounts.json";
    test::write_text(path, file_of(entry("bob")));
    auto a = load_accounts(path);
    ASSERT_TRUE(a);
    // Taken before the reload on purpose: it must go on answering from the old entries, bob
    // included, after the handle has moved on to the empty list.
    auto before = (*a)->current_credentials();
    test::write_text(path, R"({"credentials": []})");
    fs::last_write_time(path, fs::last_write_time(path) + 1s);
    auto got = (*a)->reload_accounts();
    EXPECT_EQ(got.kind, ReloadOutcome::Kind::Reloaded);
    // An empty list is a valid file, not a failure, so it replaces the old accounts and draws a
    // warning.
    EXPECT_EQ(got.entries, 0u);
    EXPECT_EQ(before->account_name("bob"), "bob");
    EXPECT_EQ((*a)->account_name("bob"), std::nullopt);
    EXPECT_EQ(log.take(), std::vector<std::string>{"warning " + path.string() +
                                                   " holds no credentials now, so nobody can sign in until one is "
                                                   "added"});
}
