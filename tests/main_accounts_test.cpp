// The `accounts` subcommands run as the operator runs them, on a real credentials file and a
// real registry in a temporary folder: every line they print, their questions and errors.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "registry/registry.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::Ran;
using test::RunOptions;

// GoogleTest builds a new fixture for each test, so tests share no accounts. Within a test the
// credentials file and the root carry over from one run of the program to the next, which makes
// the order of the calls matter.
class Accounts : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir / "accounts.json";
        root = dir / "data";
        // An empty list is still a readable credentials file, so the first command has something
        // to parse. The root has to exist too: `computers` and `revoke` refuse to work when it is
        // missing.
        test::write_text(file, "{\n  \"credentials\": []\n}\n");
        fs::create_directories(root);
    }
    // The global options go in front of the word `accounts`, because `--root` is refused after a
    // subcommand's name. `--no-config` keeps a settings file on the machine running the tests from
    // changing the results.
    Ran accounts(std::vector<std::string> args, std::string input = {}) {
        std::vector<std::string> all = {"--no-config", "--accounts", file.string(), "--root", root.string(), "accounts"};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_program(OSTREL_BINARY, all, RunOptions().with_input(std::move(input)));
    }
    // Runs a command that must succeed and answers what it printed.
    std::string ok(std::vector<std::string> args, std::string input = {}) {
        // Taken before `input` is moved into the call; after the move the string's content is
        // unspecified.
        bool asked = !input.empty();
        Ran r = accounts(args, std::move(input));
        EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
        // The password question is written to standard error, so a run that was given input may
        // have text there. Without input a successful command must leave standard error empty.
        if (!asked) {
            EXPECT_EQ(r.err, "") << args.front();
        }
        return r.out;
    }
    // Runs a command that must fail and answers its error line, with the file left as it was.
    std::string refused(std::vector<std::string> args, std::string input = {}) {
        // Read before the program runs, so the comparison below shows that a refused command has
        // not changed a byte of the credentials.
        std::string before = test::read_text(file);
        Ran r = accounts(args, std::move(input));
        // A command that was parsed but could not be carried out ends with 1; errors in the
        // command line itself end with 2.
        EXPECT_EQ(r.status, 1) << args.front();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::read_text(file), before) << args.front();
        // A question and the error after it share one line, since the answer is not echoed into
        // the captured text. Expected strings therefore begin with the question when one was
        // asked.
        return r.err;
    }
    test::TempDir dir;
    fs::path file;
    fs::path root;
};

TEST_F(Accounts, AnEmptyFileListsNothing) {
    // The plain listing adds a hint about `accounts add`, while the JSON form stays an empty array
    // that a script can parse.
    EXPECT_EQ(ok({"list"}), "No accounts in " + file.string() + ".  \"accounts add\" makes one.\n");
    EXPECT_EQ(ok({"list", "--json"}), "[]\n");
}

// Covers three ways to supply a credential: a password as an option, a generated token, and a
// password typed on standard input.
TEST_F(Accounts, AddSaysWhatWasAddedAndShowsATokenOnce) {
    EXPECT_EQ(ok({"add", "alice", "--password", "correct horse"}), "Added alice.\n");
    // The rest of an Argon2id string depends on its salt, so just the opening can be compared.
    EXPECT_NE(test::read_text(file).find("\"password_phc\": \"$argon2id$"), std::string::npos);

    // With both `--token` and `--password` given, the token wins and the password must not reach
    // the file. `out` is a named string because `std::smatch` keeps iterators into it, and the
    // groups are read further down.
    std::string out = ok({"add", "Bob Smith", "--token", "--password", "passed over", "--quota", "1.5 TB", "--note", " the shop "});
    std::smatch m;
    // `regex_match` has to consume the whole output, so extra or missing lines fail too. The id
    // and the token vary, so they are matched by shape: twelve hex digits after the name's
    // lower-case form, and 64 hex digits for the token.
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("Added Bob Smith, filed under (bob-smith-[0-9a-f]{12}), 1.5 TB to hold\\.\n"
                                            "Its enrollment token, shown this once:\n"
                                            "  ([0-9a-f]{64})\n"
                                            "Whoever sets up a computer types it with the account's name\\.  Only its "
                                            "hash is in the file; if it is lost, remove the account and add it again, "
                                            "and what it stored is still there\\.\n")))
        << out;
    std::string token = m[2].str();
    // The program hashes the token a second time through its own `hash-token`. Finding that result
    // in the file shows that both commands hash alike and that the same token gives the same hash
    // on each run.
    std::string hash = test::run_program(OSTREL_BINARY, {"hash-token", token}).out;
    // Takes off the newline that ends the printed hash, which would not match inside the JSON
    // string.
    hash.pop_back();
    std::string kept = test::read_text(file);
    EXPECT_NE(kept.find(hash), std::string::npos);
    EXPECT_EQ(kept.find(token), std::string::npos);
    EXPECT_EQ(kept.find("passed over"), std::string::npos);

    // Here the password comes from standard input, and the word `lapsed` is accepted in place of
    // an amount.
    EXPECT_EQ(ok({"add", "carol", "--quota", "lapsed"}, "a long password\n"), "Added carol, with a lapsed plan.\n");
}

TEST_F(Accounts, AddAsksForThePasswordBeforeReadingTheFile) {
    ASSERT_EQ(ok({"add", "alice", "--password", "correct horse"}), "Added alice.\n");
    // Standard input is empty, so the question is printed and the read ends at once with no
    // password.
    EXPECT_EQ(refused({"add", "dave"}), "Password (shown as typed): Error: no password was given\n");
    // No question stands before this error, so the quota is checked before the password is asked
    // for. The message quotes the value as typed but names the unit in lower case.
    EXPECT_EQ(refused({"add", "dave", "--quota", "2 PB"}),
              "Error: \"2 PB\" - a quota is a number of gigabytes, or \"1.5 TB\", or \"unlimited\", not \"pb\"\n");
    // The duplicate name is found after the question, which shows that the file is looked at once
    // the password has been read. The same holds for the unknown name in the next check.
    EXPECT_EQ(refused({"add", "alice"}, "another password\n"),
              "Password (shown as typed): Error: alice is already an account here.  set-password changes its "
              "password; remove takes it away.\n");
    EXPECT_EQ(refused({"set-password", "zed"}, "a good password\n"),
              "Password (shown as typed): Error: there is no account called zed here\n");
    // `short` has 5 characters and the minimum is 8. The password came as an option, so no
    // question precedes the error.
    EXPECT_EQ(refused({"set-password", "alice", "--password", "short"}),
              "Error: a password of at least 8 characters, please\n");
}

TEST_F(Accounts, EditsSayWhatTheyDid) {
    ASSERT_EQ(ok({"add", "Alice", "--password", "correct horse"}), "Added Alice.\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The rows run in order on one account, and `remove` must stay last because the others need
    // Alice to exist. They also cover the singular for 1 computer against the plural for 2, spaces
    // around a date, `none` in mixed case, and an empty value that clears a note or an end date.
    const std::vector<Case> cases = {
        {{"set-password", "Alice", "--password", "a new password"}, "Alice has a new password.\n"},
        {{"set-quota", "Alice", "500"}, "Alice may hold 500 GB.\n"},
        {{"set-quota", "Alice", "lapsed"}, "Alice's plan is lapsed: nothing more lands, and what is there stays readable.\n"},
        {{"set-quota", "Alice", "unlimited"}, "Alice may hold as much as it likes.\n"},
        {{"set-note", "Alice", "  a note  "}, "Noted, beside Alice.\n"},
        {{"set-note", "Alice", ""}, "Noted, beside Alice.\n"},
        {{"set-computers", "Alice", "1"}, "Alice may have 1 computer signed in at once.\n"},
        {{"set-computers", "Alice", "2"}, "Alice may have 2 computers signed in at once.\n"},
        {{"set-computers", "Alice", "unlimited"}, "Alice may have any number of computers.\n"},
        {{"set-expires", "Alice", " 2031-01-31 "},
         "Alice's plan runs through 2031-01-31, UTC.  From the next day nothing more lands, and what is there stays readable.\n"},
        {{"set-expires", "Alice", "NoNe"}, "Alice's plan does not end.\n"},
        {{"set-expires", "Alice", ""}, "Alice's plan does not end.\n"},
        {{"suspend", "Alice"},
         "Alice is suspended: every computer on it is refused, with a message saying so, until \"accounts reinstate\".  Nothing was removed.\n"},
        {{"reinstate", "Alice"}, "Alice may go on again.\n"},
        {{"remove", "Alice"},
         "Removed Alice's credentials.  Nothing can sign in as it now; what it stored is still there, and adding an account of the same name gives it back.\n"},
    };
    // The last argument is added to the failure text because several rows share a subcommand and
    // differ just in the value.
    for (const auto& c : cases) EXPECT_EQ(ok(c.args), c.out) << c.args.front() << " " << c.args.back();

    // Follows from the `remove` row above: the name is unknown again. Adding it once more gives
    // the refusals below an account to work on, so they fail for their values and not for a
    // missing name.
    EXPECT_EQ(refused({"suspend", "Alice"}), "Error: there is no account called Alice here\n");
    ASSERT_EQ(ok({"add", "Alice", "--password", "correct horse"}), "Added Alice.\n");
    EXPECT_EQ(refused({"set-computers", "Alice", "0"}),
              "Error: a plan allows at least 1 computer; \"unlimited\" is any number\n");
    // The `--` ends the options, so `-5` arrives as the quota and the command itself refuses it,
    // not the parser.
    EXPECT_EQ(refused({"set-quota", "Alice", "--", "-5"}), "Error: \"-5\" is not a quota anybody could hold\n");
    // Just the start is compared, which leaves the wording of the reason free.
    EXPECT_TRUE(refused({"set-expires", "Alice", "31/01/2031"}).starts_with("Error: expires ")) << "day refused";
}

// `Zoë Ünal` is 8 characters but 10 bytes in UTF-8. The name column is 8 characters wide plus two
// spaces, so `al` is followed by 8 spaces; padding by bytes would shift the columns apart.
TEST_F(Accounts, ListLinesUpTheNamesByCharacters) {
    ASSERT_EQ(ok({"add", "al", "--password", "correct horse", "--note", "the first"}), "Added al.\n");
    ok({"add", "Zoë Ünal", "--token", "--quota", "1.5 TB"});
    ASSERT_EQ(ok({"set-computers", "al", "1"}), "al may have 1 computer signed in at once.\n");
    // The full sentence is compared in the test of the edits, so here it is enough to see that the
    // command answered for `al`.
    ASSERT_EQ(ok({"suspend", "al"}).substr(0, 2), "al");
    std::string listed = ok({"list"});
    std::smatch m;
    // The id ends in digits this test does not know, so it is taken from the listing and expected
    // again in the JSON. `listed` must outlive `m`, which points into it.
    ASSERT_TRUE(std::regex_search(listed, m, std::regex("filed under ([a-z0-9-]+)\\)"))) << listed;
    // The row for `al` shows no "filed under" because its id equals its name. Limits and the
    // suspension appear when they are set, and the note comes last.
    EXPECT_EQ(listed,
              "  al        a password                  unlimited, 1 computer, suspended  - the first\n"
              "  Zoë Ünal  an enrollment token         1.5 TB  (filed under " + m[1].str() + ")\n");

    std::string json = ok({"list", "--json"});
    // Quotas are decimal: 1.5 TB becomes 1.5 x 10^12 = 1500000000000 bytes. No limit and no end
    // date are `null`, while a missing note is an empty string.
    EXPECT_EQ(json,
              "[\n"
              "  {\n"
              "    \"name\": \"al\",\n"
              "    \"id\": \"al\",\n"
              "    \"passwords\": 1,\n"
              "    \"tokens\": 0,\n"
              "    \"note\": \"the first\",\n"
              "    \"quota_bytes\": null,\n"
              "    \"expires\": null,\n"
              "    \"suspended\": true,\n"
              "    \"max_computers\": 1\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"Zoë Ünal\",\n"
              "    \"id\": \"" + m[1].str() + "\",\n"
              "    \"passwords\": 0,\n"
              "    \"tokens\": 1,\n"
              "    \"note\": \"\",\n"
              "    \"quota_bytes\": 1500000000000,\n"
              "    \"expires\": null,\n"
              "    \"suspended\": false,\n"
              "    \"max_computers\": null\n"
              "  }\n"
              "]\n");
}

TEST_F(Accounts, ComputersAndRevoke) {
    ASSERT_EQ(ok({"add", "alice", "--password", "correct horse"}), "Added alice.\n");
    // Times set by the test itself make the replacement date printed further down predictable to
    // the second.
    ManualClock clock(1700000000);
    std::string laptop;
    std::string old_desk;
    {
        // The registry lives just inside this block, so it is closed before the program opens the
        // same root in its own process.
        auto registry = open_registry_for_root(root, clock);
        ASSERT_TRUE(registry) << registry.error().message();
        // `std::get` throws if enrolling answers with anything but `Enrolled`, which fails the
        // test here and not at a later, less clear comparison. The id is kept because it ends the
        // computer's row.
        laptop = std::get<Enrolled>(*(*registry)->enroll_device("alice", "Laptop", std::nullopt, std::nullopt)).device_id;
        clock.advance(std::chrono::seconds(1));
        // `gone` has no entry in the credentials file, so its computer must be listed under the
        // heading for data without a credential.
        old_desk = std::get<Enrolled>(*(*registry)->enroll_device("gone", "Desk", std::nullopt, std::nullopt)).device_id;
    }
    // Gives the account with the id `gone` a display name, which the listing then shows in place
    // of the id.
    test::write_text(root / "accounts/gone/account.json", "{\"name\": \"Gone Away\"}");
    fs::create_directories(root / "accounts/alice");

    std::string laptop_line = "  Laptop                      current     never backed up                     Ostrel ?        0 archives  " + laptop + "\n";
    EXPECT_EQ(ok({"computers"}),
              "alice:\n" + laptop_line +
              "Gone Away (NO CREDENTIAL - nothing can sign in; its data is kept):\n"
              "  Desk                        current     never backed up                     Ostrel ?        0 archives  " + old_desk + "\n");
    // Naming an account narrows the listing to it. A name without computers is an answer with
    // status 0, not an error.
    EXPECT_EQ(ok({"computers", "alice"}), "alice:\n" + laptop_line);
    EXPECT_EQ(ok({"computers", "nobody"}), "nobody: no computers have signed in.\n");

    EXPECT_EQ(ok({"revoke", "alice", "Laptop"}),
              "Laptop is signed out of alice.  Its next backup is refused, with a message saying so.  Its archives "
              "are still there, and signing in again on it and choosing that it replaces itself gives them back.\n");
    // Revoking by id finds the same computer as revoking by name, and doing it twice succeeds
    // without a new sign-out. The date comes from the program's own clock, not from `clock`, so it
    // is matched by shape.
    std::string again = ok({"revoke", "alice", laptop});
    EXPECT_TRUE(std::regex_match(again, std::regex("Laptop was already signed out on \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\.\n")))
        << again;
    EXPECT_EQ(refused({"revoke", "alice", "Phone"}),
              "Error: no computer on alice is called Phone.  \"accounts computers\" lists them, with their ids.\n");

    // A computer another has replaced is found by its name and left as it is.
    {
        auto registry = open_registry_for_root(root, clock);
        ASSERT_TRUE(registry) << registry.error().message();
        clock.set(1700000060);
        std::string old_mac =
            std::get<Enrolled>(*(*registry)->enroll_device("alice", "Old Mac", std::nullopt, std::nullopt)).device_id;
        clock.set(1700000120);
        // The last argument names the device that the new one replaces. It is a view, so `old_mac`
        // has to stay alive during the call.
        ASSERT_TRUE((*registry)->enroll_device("alice", "New Mac", std::nullopt, std::string_view(old_mac)));
    }
    // The clock stood at 1700000120 when New Mac took over, which is 22:15:20 UTC on that day. The
    // 1700000060 of the old computer's own enrolment would have shown as 22:14:20.
    EXPECT_EQ(ok({"revoke", "alice", "Old Mac"}), "Old Mac was already replaced - replaced on 2023-11-14T22:15:20Z.\n");

    ASSERT_EQ(ok({"remove", "alice"}).substr(0, 7), "Removed");
    // The list is written out empty, so the next command starts from no credentials at all while
    // alice's computers are still in the registry.
    test::write_text(file, "{\"credentials\": []}");
    std::string none = ok({"computers"});
    EXPECT_TRUE(none.starts_with("No accounts in " + file.string() + ".\nalice (NO CREDENTIAL")) << none;
}

// The help asks for an email address or a word; the check takes any name up to 200 characters:
// an email address (even a doubtful one, which is a name like any other), a word or a few.
TEST_F(Accounts, TheNamesTheHelpPromisesAreTaken) {
    Ran help = test::run_program(OSTREL_BINARY, {"accounts", "add", "--help"});
    EXPECT_NE(help.out.find("  <NAME>\n          An email address, or a word.  What every "
                            "computer on the account types to sign in\n"),
              std::string::npos)
        << help.out;
    // The names go into one file, so they must differ. The 200 letters are the longest name
    // allowed. `6` is the length of "Added ", and the comparison stops after the name because an
    // id and a token may follow.
    for (const std::string& name : std::vector<std::string>{"ann@example.com", "bob@@example", "carol", "two words", "Zoë Ünal", std::string(200, 'n')})
        EXPECT_EQ(ok({"add", name, "--token"}).substr(0, 6 + name.size()), "Added " + name) << name;
    // A name made of blanks counts as no name at all.
    EXPECT_EQ(refused({"add", "   ", "--token"}), "Error: an account needs a name - an email address, or a word\n");
    // One character over the limit of 200.
    EXPECT_EQ(refused({"add", std::string(201, 'n'), "--token"}), "Error: an account's name is at most 200 characters\n");
}

TEST_F(Accounts, RemovalsOfWhatIsNotThere) {
    EXPECT_EQ(refused({"remove-archive", "alice", "a1", "--yes"}), "Error: there is no archive a1 on alice\n");
    // The whole error text is compared, so a missing directory is reported without a question in
    // front of it, even though no `--yes` was given.
    EXPECT_EQ(refused({"let-go", "alice"}), "Error: there is no directory for alice here\n");
}

TEST_F(Accounts, AnUnreadableFileIsTheError) {
    // This is valid JSON, but `credentials` is a number where a list belongs. The error has to
    // name the file so the operator knows which one to open.
    test::write_text(file, "{\"credentials\": 5}");
    std::string err = refused({"list"});
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find(file.string()), std::string::npos) << err;

    // A misspelt key: the loose listing would show a row with no name; list refuses the file
    // in the words report uses for it.
    test::write_text(file, "{\"credentials\": [{\"acount\": \"bob\", \"password_phc\": \"x\"}]}");
    // Run directly because the fixture's helper puts `accounts` in front of each command, and
    // `report` is a command of its own.
    Ran report = test::run_program(OSTREL_BINARY, {"--no-config", "--accounts", file.string(), "--root",
                                                   root.string(), "report"});
    EXPECT_EQ(report.status, 1);
    // Stops the test if the wording is wrong, since `report.err` is the expected text for the two
    // checks below.
    ASSERT_TRUE(report.err.starts_with("Error: " + file.string() + " is not a credentials file: ")) << report.err;
    EXPECT_EQ(refused({"list"}), report.err);
    EXPECT_EQ(refused({"list", "--json"}), report.err);
}

TEST_F(Accounts, ARootThatIsNotThereIsSaidSo) {
    // With alice in the file, the missing root cannot be confused with a missing account.
    ASSERT_EQ(ok({"add", "alice", "--password", "correct horse"}), "Added alice.\n");
    fs::remove_all(root);
    const std::string gone = "Error: the store's root " + root.string() +
                             " is not there.  Is its disk mounted, and does --root or store.root name it?\n";
    EXPECT_EQ(refused({"computers"}), gone);
    EXPECT_EQ(refused({"revoke", "alice", "Laptop"}), gone);
    // Neither command may create the folder. Doing so on an unmounted disk would show an empty
    // store where the real one should be.
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace ostrel
