// Finding a computer by what the operator typed, and listing an account's computers, on a
// real registry in a temporary folder.
#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.h"
#include "manage/manage.h"
#include "registry/registry.h"
#include "support/temp_dir.h"

namespace ostrel::manage {
namespace {

// Fills in just the id, the label and, for a signed-out computer, revoked_at. The lookup cases
// below tell a current row from a signed-out one by whether revoked_at is set, so the time written
// there has no bearing on them.
DeviceRow row(std::string id, std::string label, bool current = true) {
    DeviceRow r;
    r.device_id = std::move(id);
    r.label = std::move(label);
    if (!current) r.revoked_at = "1700000000";
    return r;
}

TEST(FindDeviceRow, ByIdThenByCurrentNameThenByAnyName) {
    // Each label sets up one collision: d3 is named like the id of d1, Laptop is on a signed-out
    // row and a current one, Desk is on two signed-out rows and no current one, and Mac is on one
    // row alone.
    std::vector<DeviceRow> rows = {row("d1", "Laptop", false), row("d2", "Laptop"), row("d3", "d1"),
                                   row("d4", "Desk", false), row("d5", "Desk", false), row("d6", "Mac")};
    struct Case {
        std::string typed;
        std::string found;  // empty: refused with `error`
        std::string error;
    };
    // Laptop matches d1 and d2, but d1 is signed out, so the current d2 wins without a question.
    // Desk has no current row to prefer, so its two signed-out rows tie and the ids are listed in
    // row order. Typing mac misses Mac because labels are compared with their case.
    const std::vector<Case> cases = {
        {"d1", "d1", ""},  // an id wins over a label that equals it, and finds a signed-out row
        {"Laptop", "d2", ""},
        {"Mac", "d6", ""},
        {"Desk", "", "2 computers on alice are called Desk; say which by its id: d4, d5"},
        {"mac", "", "no computer on alice is called mac.  \"accounts computers\" lists them, with their ids."},
    };
    for (const auto& c : cases) {
        auto got = find_device_row(rows, c.typed, "alice");
        if (c.found.empty()) {
            ASSERT_FALSE(got) << c.typed;
            EXPECT_EQ(got.error().message(), c.error);
        } else {
            ASSERT_TRUE(got) << c.typed;
            EXPECT_EQ(got->device_id, c.found);
        }
    }
    // Being current settles a tie only when one row is current. Two current rows of the same name
    // are refused too, and the account name appears in the message just as it was passed in.
    std::vector<DeviceRow> two_current = {row("a", "Same"), row("b", "Same")};
    auto both = find_device_row(two_current, "Same", "Bob Smith");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "2 computers on Bob Smith are called Same; say which by its id: a, b");
}

class Computers : public ::testing::Test {
protected:
    // The registry reads the fixture's clock, so moving that clock sets the times it records. The
    // clock and the folder are declared before the registry so that they outlive it on teardown.
    void SetUp() override {
        auto opened = open_registry(dir.path(), false, clock);
        ASSERT_TRUE(opened) << opened.error().message();
        registry = std::move(*opened);
    }
    // Steps the clock on by 60 seconds after each sign-in, so every computer gets a time of its
    // own and the dates in a listing show which event they came from. Passing the id of an earlier
    // computer as replaces makes the new one its successor.
    std::string enroll(std::string_view label, std::optional<std::string> replaces = std::nullopt) {
        auto e = registry->enroll_device("alice", label, std::nullopt,
                                         replaces ? std::optional<std::string_view>(*replaces) : std::nullopt);
        EXPECT_TRUE(e);
        clock.advance(std::chrono::seconds(60));
        return std::get<Enrolled>(*e).device_id;
    }
    std::string listing(std::string_view folder, std::string_view shown) {
        std::ostringstream out;
        auto done = print_account_computers(*registry, folder, shown, out);
        EXPECT_TRUE(done) << done.error().message();
        return out.str();
    }
    test::TempDir dir;
    ManualClock clock{1700000000};
    std::unique_ptr<Registry> registry;
};

TEST_F(Computers, ListsEachChainWithItsStandingBackupVersionAndArchives) {
    std::string oldest = enroll("Old PC");        // 1700000000
    std::string middle = enroll("Mid PC", oldest);  // 1700000060
    std::string newest = enroll("New PC", middle);  // 1700000120
    std::string tablet = enroll("Tablet");        // 1700000180
    std::string laptop = enroll("Laptop");
    // Five sign-ins at 60 seconds each have moved the clock from 1700000000 to 1700000300, which
    // is the 22:18:20Z expected as the last backup.
    ASSERT_TRUE(registry->set_last_seen(newest));  // 1700000300
    ASSERT_TRUE(registry->set_device_version(newest, "1.2.3"));
    // Two sets for one computer, one for another and none for the tablet cover the plural, the
    // singular and the zero in the archive count.
    ASSERT_TRUE(registry->claim_set("alice", "set-a", newest));
    ASSERT_TRUE(registry->claim_set("alice", "set-b", newest));
    ASSERT_TRUE(registry->claim_set("alice", "set-c", laptop));
    // Exactly one day after the first sign-in, so the sign-out date cannot be confused with any of
    // the sign-in times.
    clock.set(1700086400);
    ASSERT_TRUE(registry->revoke_device_by_operator("alice", tablet));

    // A replaced computer gets no row of its own: it is indented under its successor, nearest
    // first. Its date is the moment the next one signed in, so Mid PC, replaced at 1700000120,
    // shows 22:15:20Z. A computer with no recorded version shows a question mark.
    std::string want =
        "Alice A.:\n"
        "  New PC                      current     last backup 2023-11-14T22:18:20Z    Ostrel 1.2.3    2 archives  " + newest + "\n"
        "      took over from Mid PC, replaced on 2023-11-14T22:15:20Z  " + middle + "\n"
        "      took over from Old PC, replaced on 2023-11-14T22:14:20Z  " + oldest + "\n"
        "  Tablet                      signed out on 2023-11-15T22:13:20Z  never backed up                     Ostrel ?        0 archives  " + tablet + "\n"
        "  Laptop                      current     never backed up                     Ostrel ?        1 archive  " + laptop + "\n";
    EXPECT_EQ(listing("alice", "Alice A."), want);
}

TEST_F(Computers, AnAccountWithoutComputersSaysSo) {
    EXPECT_EQ(listing("nobody", "nobody (NO CREDENTIAL - nothing can sign in; its data is kept)"),
              "nobody (NO CREDENTIAL - nothing can sign in; its data is kept): no computers have signed in.\n");
}

TEST(AccountDirs, FoldersWithTheNamesTheirDescriptionsGive) {
    test::TempDir root;
    EXPECT_TRUE(account_dirs(root.path()).empty());  // no accounts folder at all
    // Written with zed first, while the expected list runs by folder name.
    test::write_text(root / "accounts/zed/account.json", "{\"name\": \"Zed Q.\", \"other\": 1}");
    // A name that is not a string, a description that does not parse and a missing description all
    // fall back to the folder's own name. The loose file is left out because it is not a folder.
    test::write_text(root / "accounts/amy/account.json", "{\"name\": 7}");
    test::write_text(root / "accounts/bob/account.json", "not json");
    test::write_text(root / "accounts/loose-file", "");
    fs::create_directories(root / "accounts/cat");
    std::vector<AccountDir> want = {{"amy", "amy"}, {"bob", "bob"}, {"cat", "cat"}, {"zed", "Zed Q."}};
    EXPECT_EQ(account_dirs(root.path()), want);
}

TEST(Prompts, ReadOneLineWithoutItsLineEnds) {
    std::ostringstream out, err;
    std::istringstream in("secret words\r\nnext\n");
    Console console{out, err, in};
    auto typed = prompt_password(console);
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, "secret words");
    // The prompt goes to the error stream, which leaves standard output free for a command's real
    // result.
    EXPECT_EQ(err.str(), "Password (shown as typed): ");
    EXPECT_EQ(out.str(), "");

    // At the end of input a password is refused, while a confirmation comes back as an empty
    // string, which cannot equal the word asked for.
    std::istringstream ended("");
    Console at_end{out, err, ended};
    auto none = prompt_password(at_end);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no password was given");
    auto empty = confirm_typed(at_end, "Type remove to go on: ");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    // The whole word has to match, in any case: one letter more or less is not enough.
    EXPECT_TRUE(is_none_word("NoNe"));
    EXPECT_FALSE(is_none_word("nones"));
    EXPECT_FALSE(is_none_word("non"));
}

}  // namespace
}  // namespace ostrel::manage
