/*
 * Exercises the functions that add, change and remove accounts by rewriting the credentials file
 * on disk. A test writes JSON text or starts with no file, calls an edit, then compares the raw
 * text, the parsed entries, the file mode or the error message. Between them the tests pin down
 * which entries an edit reaches, that a refused edit leaves the file as it was, and that edits
 * from several processes and threads are not lost. Several tests depend on the order of entries in
 * the file, which they look up by index.
 */
#include "accounts/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "accounts/file.h"
#include "accounts/signin.h"
#include "accounts_fixture.h"

using namespace ostrel;
using namespace ostrel::accounts;
using ostrel::test::kSomePhc;
using ostrel::test::TempDir;
using ostrel::test::with_path;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so a test may point path somewhere else without
// touching the others.
class Editor : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in order of
    // declaration.
    fs::path path = dir / "accounts.json";

    void write(const std::string& text) { test::write_text(path, text); }
    std::string text() { return test::read_text(path); }
    // Folds success and refusal into one string, so a single comparison checks both. The "(done) "
    // prefix keeps a returned name from passing for an error text.
    std::string message(const Result<std::string>& r) { return r ? "(done) " + *r : r.error().message(); }
    unsigned mode() {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the nine permission bits, to compare with
        // values such as 0600.
        return st.st_mode & 0777;
    }
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
    // returns one. After a failed read the caller gets a default value.
    json::Value document() {
        auto d = read_accounts_document(path);
        EXPECT_TRUE(d) << d.error().message();
        return d ? *d : json::Value();
    }
    // Reads the file again on every call, so it shows the state after the latest edit. The list is
    // copied out before the temporary document goes away. The file must have a "credentials" list,
    // as neither lookup is checked.
    json::Array entries() { return *document().find("credentials")->as_array(); }
};

// The text in more goes in raw after the last member, so it has to begin with a comma, as in ,
// "note": "n". The name is not escaped.
std::string pw_entry(const std::string& name, const std::string& more = "") {
    return R"({"account": ")" + name + R"(", "password_phc": ")" + kSomePhc + "\"" + more + "}";
}
// One digit repeated 64 times makes a hash of the right length, and different digits let a test
// tell entries apart.
std::string tok_entry(const std::string& name, char digit, const std::string& more = "") {
    return R"({"account": ")" + name + R"(", "token_sha256": ")" + std::string(64, digit) + "\"" + more + "}";
}

}  // namespace

// No password is given, so the account gets a token, which is handed back once in the result while
// the file keeps its hash. The two folders above the file do not exist beforehand.
TEST_F(Editor, TheFirstAccountMakesTheFileAndItsFolder) {
    path = dir / "new" / "folder" / "accounts.json";
    AccountTerms terms;
    terms.quota = 5;
    auto added = add_account(path, "  Bob Smith ", std::nullopt, terms);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->name, "Bob Smith");
    // A name with a blank in it gets a lower-case folder with a hyphen and a suffix. "Bob Smith"
    // and "bob smith" share this folder, which is why they count as one account.
    EXPECT_EQ(added->folder, "bob-smith-7e50351d7a4c");
    ASSERT_TRUE(added->token);
    EXPECT_EQ(added->token->size(), 64u);
    // Members in name order, indented by two spaces, one line feed at the end; the token
    // itself is nowhere in the file.
    EXPECT_EQ(text(), "{\n"
                      "  \"credentials\": [\n"
                      "    {\n"
                      "      \"account\": \"Bob Smith\",\n"
                      "      \"quota_bytes\": 5,\n"
                      "      \"token_sha256\": \"" + hash_token(*added->token) + "\"\n"
                      "    }\n"
                      "  ]\n"
                      "}\n");
    EXPECT_EQ(mode(), 0600u);  // it comes to hold password hashes
    // The temporary file must be gone once the edit has succeeded.
    EXPECT_FALSE(fs::exists(dir / "new" / "folder" / "accounts.json.part"));
}

TEST_F(Editor, EditsKeepWhatTheStoreDoesNotRead) {
    write(R"({"zeta": {"b": 1, "a": [true, null, 1.5]}, "credentials": [)" + pw_entry("carol", R"(, "x-mine": "kept")") +
          "," + pw_entry("dave") + R"(], "alpha": "first"})");
    ::chmod(path.c_str(), 0640);
    // Dave is the second entry, so this also shows that the edit leaves carol's entry and its
    // unknown member alone. The note is stored trimmed.
    ASSERT_TRUE(set_account_note(path, "dave", "  a note  "));
    auto doc = document();
    EXPECT_EQ(*doc.find("alpha")->as_string(), "first");
    EXPECT_EQ(*doc.find("zeta"), json::Value(json::Object{{"a", json::Array{true, nullptr, 1.5}}, {"b", 1}}));
    auto list = entries();
    EXPECT_EQ(*list[0].find("x-mine")->as_string(), "kept");
    EXPECT_EQ(*list[1].find("note")->as_string(), "a note");
    EXPECT_EQ(mode(), 0640u);  // an existing file keeps its mode
    // The input had "zeta" first and "alpha" last; writing puts the members in name order.
    EXPECT_TRUE(text().starts_with("{\n  \"alpha\": \"first\",\n  \"credentials\": [\n"));
    // Texts are escaped as JSON requires, and other characters written as UTF-8.
    ASSERT_TRUE(set_account_note(path, "carol", "Zo\u00eb said \"hi\"\\\x01"));
    EXPECT_NE(text().find("\"note\": \"Zo\u00eb said \\\"hi\\\"\\\\\\u0001\""), std::string::npos) << text();
}

// Runs refused additions against one file that already holds two accounts. As no case may change
// the file, the cases do not depend on one another.
TEST_F(Editor, AddingRefusals) {
    write(R"({"credentials": [)" + pw_entry("bob smith") + "," + pw_entry("alice") + "]}");
    AccountTerms zero;
    zero.max_computers = 0;
    AccountTerms bad_end;
    bad_end.expires = "31/12/2030";
    struct Case {
        std::string name;
        std::optional<std::string> password;
        AccountTerms terms;
        std::string want;
    };
    const Case cases[] = {
        {"  ", std::nullopt, {}, "an account needs a name - an email address, or a word"},
        {std::string(201, 'x'), std::nullopt, {}, "an account's name is at most 200 characters"},
        {"Bob Smith", std::nullopt, {},
         "Bob Smith is already an account here (as bob smith).  set-password changes its password; remove takes it "
         "away."},
        {" alice ", std::nullopt, {},
         "alice is already an account here.  set-password changes its password; remove takes it away."},
        {"erin", std::string("1234567"), {}, "a password of at least 8 characters, please"},
        {"erin", std::nullopt, zero, "a plan allows at least 1 computer; \"unlimited\" is any number"},
        {"erin", std::nullopt, bad_end, "expires \"31/12/2030\" is not a day written as YYYY-MM-DD"},
        {"", std::nullopt, bad_end, "expires \"31/12/2030\" is not a day written as YYYY-MM-DD"},  // read first
    };
    const std::string before = text();
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call. Without a password
        // the argument stays empty and asks for a token.
        auto pw = c.password ? std::optional<std::string_view>(*c.password) : std::nullopt;
        auto got = add_account(path, c.name, pw, c.terms);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.want) << c.name;
        EXPECT_EQ(text(), before) << c.name;
    }
    // 200 characters (not bytes) is still a name; 'Alice' is another account than 'alice'.
    std::string two_hundred;
    // Each of these characters takes two bytes in UTF-8, so the name is 400 bytes long but exactly
    // at the limit of 200 characters. The case with 201 letters above is one over.
    for (int i = 0; i < 200; ++i) two_hundred += "\u00e9";
    EXPECT_TRUE(add_account(path, two_hundred, std::nullopt, {}));
    EXPECT_TRUE(add_account(path, "Alice", std::nullopt, {}));
}

// Covers the terms at their edges: a quota of 0 is written out, a blank note is left out, and the
// day is trimmed.
TEST_F(Editor, AddingWithEveryTerm) {
    AccountTerms terms;
    terms.quota = 0;
    terms.note = "  ";
    terms.expires = " 2031-01-31 ";
    terms.suspended = true;
    terms.max_computers = 3;
    auto added = add_account(path, "erin", std::string_view("a good password"), terms);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_FALSE(added->token);
    auto e = entries().at(0);
    // Compares the whole object, so an extra member such as "note" or "token_sha256" would fail.
    // The password hash is taken from the entry itself because its text is not known beforehand.
    EXPECT_EQ(*e.as_object(), (json::Object{{"account", "erin"},
                                            {"expires", "2031-01-31"},
                                            {"max_computers", 3},
                                            {"password_phc", *e.find("password_phc")},
                                            {"quota_bytes", 0},
                                            {"status", "suspended"}}));
    // The file reads, and the password signs in.
    auto accounts = load_accounts(path);
    ASSERT_TRUE(accounts);
    // The account is suspended, yet its password is still recognised: this check answers for the
    // credential and does not turn the account away for its status.
    EXPECT_EQ(check_account_credential(**accounts, "erin", "a good password").kind, AccountCheck::Kind::SignedIn);
    EXPECT_EQ((*accounts)->account_quota("erin"), 0u);
}

// Entries 0 and 2 belong to one account under two spellings, entries 1 and 3 to carol. An edit
// asked for under any spelling must change both of the first pair, and it answers with the name as
// the first entry writes it.
TEST_F(Editor, ChangesReachEveryEntryOfTheAccount) {
    write(R"({"credentials": [)" + pw_entry("Bob Smith", R"(, "quota_bytes": 1, "status": "suspended")") + "," +
          pw_entry("carol") + "," + tok_entry("bob smith", 'a', R"(, "expires": "2030-01-01")") + "," +
          tok_entry("carol", 'b') + "]}");
    EXPECT_EQ(message(set_account_quota(path, "BOB SMITH", 99)), "(done) Bob Smith");
    EXPECT_EQ(message(set_account_max_computers(path, "bob smith", 4)), "(done) Bob Smith");
    // Lifting a suspension removes the "status" member; it does not write "active".
    EXPECT_EQ(message(set_account_status(path, "bob smith", false)), "(done) Bob Smith");
    // The word "none" clears the day, whatever its case and the blanks around it.
    EXPECT_EQ(message(set_account_expires(path, "bob smith", " NoNe ")), "(done) Bob Smith");
    for (int i : {0, 2}) {
        auto e = entries().at(i);
        EXPECT_EQ(*e.find("quota_bytes"), json::Value(99));
        EXPECT_EQ(*e.find("max_computers"), json::Value(4));
        EXPECT_EQ(e.find("status"), nullptr);
        EXPECT_EQ(e.find("expires"), nullptr);
    }
    EXPECT_EQ(entries().at(1).find("quota_bytes"), nullptr);  // carol is untouched

    // An empty optional takes the limit away, so the member disappears from the entries and is not
    // set to zero.
    EXPECT_TRUE(set_account_quota(path, "bob smith", std::nullopt));
    EXPECT_TRUE(set_account_max_computers(path, "bob smith", std::nullopt));
    EXPECT_TRUE(set_account_expires(path, "bob smith", "2032-02-02"));
    EXPECT_TRUE(set_account_status(path, "bob smith", true));
    EXPECT_EQ(entries().at(2).find("quota_bytes"), nullptr);
    EXPECT_EQ(*entries().at(2).find("expires"), json::Value("2032-02-02"));
    EXPECT_EQ(*entries().at(0).find("status"), json::Value("suspended"));

    EXPECT_EQ(message(remove_account(path, "bob smith")), "(done) Bob Smith");
    auto left = entries();
    // Four entries less the two of Bob Smith leaves carol's password and token entries, still in
    // their old order.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(*left[0].find("account"), json::Value("carol"));
    EXPECT_EQ(*left[1].find("token_sha256"), json::Value(std::string(64, 'b')));
}

// Covers the two ways a password is set: an account with a password entry has its first one
// changed, and an account with just a token gets a further entry.
TEST_F(Editor, Passwords) {
    write(R"({"credentials": [)" + pw_entry("carol", R"(, "note": "first")") + "," + pw_entry("carol") + "," +
          tok_entry("tess", 'c', R"(, "note": "n", "quota_bytes": 5, "expires": "2031-01-01", "status": "suspended", )"
                                 R"("max_computers": 2, "x-mine": 1)") + "]}");
    EXPECT_EQ(message(set_account_password(path, "CAROL", "a new password")),
              "there is no account called CAROL here");  // 'CAROL' is a folder of its own
    EXPECT_EQ(message(set_account_password(path, "carol", "a new password")), "(done) carol");
    auto list = entries();
    EXPECT_NE(*list[0].find("password_phc"), json::Value(kSomePhc));
    EXPECT_EQ(*list[0].find("note"), json::Value("first"));
    EXPECT_EQ(*list[1].find("password_phc"), json::Value(kSomePhc));  // further entries keep theirs

    EXPECT_EQ(message(set_account_password(path, "tess", "another password")), "(done) tess");
    // The file held three entries, so the new one is at index 3, after the token entry it takes
    // its terms from.
    auto added = entries().at(3);
    auto phc = *added.find("password_phc");
    // The note and the plan's terms are copied from the token entry. The unknown "x-mine" and the
    // token hash are not, and the comparison of whole objects would show either.
    EXPECT_EQ(*added.as_object(), (json::Object{{"account", "tess"},
                                                {"expires", "2031-01-01"},
                                                {"max_computers", 2},
                                                {"note", "n"},
                                                {"password_phc", phc},
                                                {"quota_bytes", 5},
                                                {"status", "suspended"}}));

    // A short password is refused before the file is read, for any account.
    write("not json");
    EXPECT_EQ(message(set_account_password(path, "nobody", "7 chars")), "a password of at least 8 characters, please");
}

// The first cases fail while the file is read or the account looked up. The last two get as far as
// a finished edit, which is then checked as the store would read it and turned down.
TEST_F(Editor, ReadingAndWritingRefusals) {
    struct Case {
        std::string file;
        std::string want;
    };
    const Case cases[] = {
        {"not json", "{p} is not a credentials file: expected ident at line 1 column 2"},
        {R"({"credentials": {}})", "{p} has no \"credentials\" list in it"},
        {R"({"accounts": []})", "{p} has no \"credentials\" list in it"},
        {R"({"credentials": [1]})", "{p} has a credential that is not an object"},
        {R"({"credentials": []})", "there is no account called nobody here"},
        {"\xFF", "could not read {p}: stream did not contain valid UTF-8"},
        // A file the store would refuse is never written, and names the file, not its temporary.
        {R"({"credentials": [)" + pw_entry("nobody", R"(, "second_factor": "otp-secret-123")") + "]}",
         "not written, because the store would refuse it: the credential for nobody in {p} asks for a second "
         "factor, which this build cannot check.  Remove it, or run a build that can - it will not be ignored."},
        {R"({"credentials": [{"account": "nobody", "password_phc": "x", "token_sha256": "y"}]})",
         "not written, because the store would refuse it: the credential for nobody in {p} has both a token_sha256 "
         "and a password_phc.  A credential is one or the other; write two entries for an account that wants both."},
    };
    for (const auto& c : cases) {
        write(c.file);
        // The blanks around the name are trimmed before the lookup, as the message "no account
        // called nobody" shows.
        auto got = set_account_note(path, " nobody ", "n");
        ASSERT_FALSE(got) << c.file;
        EXPECT_EQ(got.error().message(), with_path(c.want, path)) << c.file;
        // The second factor's value must not appear in a message, even though the refusal is about
        // that member.
        EXPECT_EQ(got.error().message().find("otp-secret-123"), std::string::npos);
        EXPECT_EQ(text(), c.file);
        EXPECT_FALSE(fs::exists(dir / "accounts.json.part"));
    }
    // A plain file stands where the folder should be, so making the folder fails before any
    // accounts file is written.
    test::write_text(dir / "plain-file", "");
    auto blocked = add_account(dir / "plain-file" / "accounts.json", "erin", std::nullopt, {});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "making " + (dir / "plain-file").string() + ": Not a directory");
}

// An empty path is refused before any lock is taken, so nothing lands in the working folder.
TEST_F(Editor, AnEmptyPathIsRefusedAndLeavesNoLockInTheWorkingFolder) {
    const fs::path before = fs::current_path();
    // With an empty path, a lock file named relative to it would land in the working folder, so
    // the test moves into an empty one where it would be seen.
    fs::current_path(dir.path());
    auto added = add_account("", "erin", std::nullopt, {});
    auto noted = set_account_note("", "erin", "n");
    auto removed = remove_account("", "erin");
    // Goes back before the first ASSERT, because a failing ASSERT leaves the test at once and
    // later tests would run in the wrong folder.
    fs::current_path(before);
    ASSERT_FALSE(added);
    ASSERT_FALSE(noted);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "no accounts file is set, so there is nothing to change");
    EXPECT_FALSE(fs::exists(dir / ".lock"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Editor, TemporaryNames) {
    // The temporary file takes the place of the extension.
    for (std::string name : {"creds", "creds.txt"}) {
        path = dir / name;
        // The null second factor is accepted, so the unknown status is the fault that gets
        // reported. It is found when the edited text is checked, which is where a temporary name
        // could slip into the message.
        write(R"({"credentials": [)" + pw_entry("a", R"(, "second_factor": null, "status": "x")") + "]}");
        auto got = set_account_note(path, "a", "n");
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message().find(path.string() + " has a status"), std::string::npos) << got.error().message();
        EXPECT_EQ(got.error().message().find(".json.part"), std::string::npos);
    }
}

TEST_F(Editor, EditsRacingFromProcessesAndThreadsLoseNothing) {
    write(R"({"credentials": []})");
    // Three processes with two threads of eight rounds make 48 accounts. An edit reads the whole
    // file and writes it back, so without a lock that holds across both processes and threads, one
    // writer would undo another's work.
    constexpr int kProcesses = 3;
    constexpr int kThreads = 2;
    constexpr int kEach = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        // Process, thread and round together make the name unique, so no addition
                        // can be refused as a duplicate.
                        std::string name = fmt::format("p{}-t{}-{}", p, t, i);
                        if (!add_account(path, name, std::nullopt, {})) ++failures;
                        // Changes an entry that is already there, so a lost edit can show as a
                        // missing note as well as a missing account.
                        if (!set_account_note(path, name, "noted")) ++failures;
                    }
                });
            // The threads must end before the child leaves through _exit, which skips destructors
            // and the rest of the test run that fork copied from the parent.
            for (auto& t : threads) t.join();
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that was killed by a signal fails here just as one that reports a refused edit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Reading the file through the store's own parser also shows that the racing writers left it
    // well formed.
    auto set = parse_accounts_file(path);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->entries, static_cast<std::size_t>(kProcesses * kThreads * kEach));
    for (const json::Value& e : entries()) EXPECT_EQ(*e.find("note"), json::Value("noted"));
    EXPECT_FALSE(fs::exists(dir / "accounts.json.part"));
}
