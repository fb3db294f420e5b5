// The move's pieces on real folders in a temporary folder: the listing, the checked copy, the
// look at a new place, the databases, the record, and whole moves run on the move's own
// thread with the settings and restart steps recorded.
#include "relocate/relocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "activity/chore.h"
#include "db/db.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process.h"
#include "registry/registry.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/root.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace relocate;
using namespace std::chrono_literals;

// Paths handed to this may lie several folders deep with none of them there yet: the listing test
// writes "deep/gate" under a bare root and then expects the folder "deep" in the listing.
void put(const fs::path& p, const std::string& text) { test::write_text(p, text); }

// Keeps the order of the listing, so comparing the result with a fixed vector checks the sorting
// as well as the names.
std::vector<std::string> listed_paths(const MoveListing& l) {
    std::vector<std::string> out;
    for (const auto& f : l.files) out.push_back(f.path.string());
    return out;
}

// A root as the store makes it: format marker, registry, two accounts with their indexes and
// a pack each, the own certificate's key readable by the owner alone.
fs::path make_root(const test::TempDir& dir) {
    fs::path root = dir / "root";
    auto store = open_root(root, false);
    // A helper that returns a value can only use the EXPECT_ macros, since a failed ASSERT_
    // returns void from the function it stands in.
    EXPECT_TRUE(store) << store.error().message();
    EXPECT_TRUE(open_registry(root, false));
    for (const char* account : {"a1", "b2"}) {
        fs::create_directories(root / "accounts" / account);
        auto opened = store->open_account(account);
        EXPECT_TRUE(opened) << opened.error().message();
        // Two accounts with 3000 bytes each make 6000 bytes of packs, the number that
        // AGoodPlaceAndAnEarlierTry takes off the bytes needed. Change the size here and that test
        // has to change with it.
        put(root / "accounts" / account / "packs" / "ab" / (std::string(account) + ".pack"),
            std::string(3000, account[0]));
        put(root / "accounts" / account / "sets" / "docs" / "run.json", "{}");
    }
    // The mode is narrowed right after the write, and the whole move later checks that the copy of
    // this key is no more open than the original.
    put(root / "tls" / "key.pem", "secret key");
    ::chmod((root / "tls" / "key.pem").c_str(), 0600);
    store->settle_open_accounts();
    return root;
}

TEST(MoveListing, KindsAndLeftOutNamesAnywhere) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    for (const char* name :
         {"devices.db", "devices.db-wal", "devices.db-shm", "x.db-journal", "accounts/a/index.db", "accounts/a/gate",
          "accounts/a/packs/00/p.pack", "accounts/a/packs/00/q.pack.part", "loose.pack", "running-move.json",
          "last-move.json", ".probe", ".move-probe-file", "MOVED.txt", "ostrel-move.json", "deep/gate",
          "deep/x.part", "format"})
        put(root / name, "x");
    // Of the 18 names written, 6 are expected back. The rest are left out by file name at whatever
    // depth they lie, as "gate" shows under both accounts/a and deep. The note of the last move is
    // carried while the note of a running one is not.
    auto listed = list_files_to_move(root);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed_paths(*listed),
              (std::vector<std::string>{"accounts/a/index.db", "accounts/a/packs/00/p.pack", "devices.db", "format",
                                        "last-move.json", "loose.pack"}));
    std::map<std::string, FileKind> kinds;
    for (const auto& f : listed->files) kinds[f.path.string()] = f.kind;
    EXPECT_EQ(kinds["accounts/a/packs/00/p.pack"], FileKind::Pack);
    // The ".pack" ending alone does not make a pack: the same ending under an account's packs
    // folder gives Pack, and at the top of the root it gives Plain.
    EXPECT_EQ(kinds["loose.pack"], FileKind::Plain);
    EXPECT_EQ(kinds["devices.db"], FileKind::Database);
    EXPECT_EQ(kinds["accounts/a/index.db"], FileKind::Database);
    // The folder deep counts although both files in it are left out, so a folder is listed for
    // itself and not for what it contributes.
    EXPECT_EQ(listed->folders.size(), 5u);  // accounts, accounts/a, accounts/a/packs, .../00, deep
    for (const auto& f : listed->files) ASSERT_TRUE(f.modified);

    // A folder that is not there is an error, while one that is there and empty, as below, is a
    // good listing with nothing in it. The two must stay apart, or a missing root would look like
    // a finished copy.
    EXPECT_TRUE(list_files_to_move(dir / "empty").error().error == std::errc::no_such_file_or_directory);
    fs::create_directories(dir / "empty");
    auto empty = list_files_to_move(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty() && empty->folders.empty());

    // One link anywhere fails the whole listing instead of being passed over, and the error names
    // the link by its full path.
    fs::create_directory_symlink(dir / "empty", root / "accounts" / "a" / "elsewhere");
    auto linked = list_files_to_move(root);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text(),
              (root / "accounts" / "a" / "elsewhere").string() + ": is a link, which a move neither follows nor leaves behind");
}

// Each test gets its own folders and its own handle. The handle keeps its byte count, linking flag
// and cancel flag from one copy to the next within a test, so later steps have to reckon with what
// earlier ones set.
struct CopyFixture : ::testing::Test {
    test::TempDir dir;
    // The initialisers of root and place read dir, so dir has to stay declared before them.
    fs::path root = dir / "root";
    fs::path place = dir / "place";
    MoveHandle handle;
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(place);
    }
    // Takes the entry from a real listing, so its size, time and kind are what a move would work
    // with. A name that is not listed is recorded as a failure and gives back an empty entry.
    ListedFile listed(const std::string& rel) {
        auto l = list_files_to_move(root);
        EXPECT_TRUE(l);
        for (auto& f : l->files)
            if (f.path == rel) return f;
        ADD_FAILURE() << rel << " not listed";
        return {};
    }
};

TEST_F(CopyFixture, CopiesReadBackWithModeAndTime) {
    // The size is 3,145,745 bytes, an odd number, so a copy in blocks of any power of two above
    // one ends on a short last block.
    put(root / "tls" / "key.pem", std::string(3 * 1'048'576 + 17, 'k'));
    ::chmod((root / "tls" / "key.pem").c_str(), 0600);
    put(root / "empty", "");
    ListedFile key = listed("tls/key.pem");
    // The result has three outcomes: true when the place now holds the file, false when the source
    // has gone, and an error otherwise. Calling value() on an error throws, which also fails the
    // test.
    ASSERT_EQ(copy_file_checked(root, place, key, handle).value(), true);
    EXPECT_EQ(test::read_text(place / "tls" / "key.pem"), test::read_text(root / "tls" / "key.pem"));
    // The copy has to be exactly 0600: a private key must not become readable to others by being
    // moved.
    EXPECT_EQ(fs::status(place / "tls" / "key.pem").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // Compared as raw clock ticks, with no rounding. An exact time matters because a later try
    // uses size and time to decide whether a file was carried already.
    EXPECT_EQ(fs::last_write_time(place / "tls" / "key.pem").time_since_epoch().count(), *key.modified);
    // The bytes go into a ".part" name first and take the final name at the end, so a file under
    // its final name is a whole one.
    EXPECT_FALSE(fs::exists(place / "tls" / "key.pem.part"));
    EXPECT_EQ(handle.bytes_done.load(), key.size);
    ASSERT_EQ(copy_file_checked(root, place, listed("empty"), handle).value(), true);
    EXPECT_TRUE(fs::exists(place / "empty"));

    // Carried already: same size and time are taken without reading; same size, another time,
    // and other bytes are copied again.
    handle.bytes_done = 0;
    ASSERT_EQ(copy_file_checked(root, place, key, handle).value(), true);
    // A file that is taken as it stands still adds its full size to the count, so progress in a
    // resumed move can reach the total.
    EXPECT_EQ(handle.bytes_done.load(), key.size);
    // Same length as the key but written just now, so the modified time is the only thing in the
    // listing's terms that gives the wrong bytes away.
    put(place / "tls" / "key.pem", std::string(key.size, 'z'));
    ASSERT_EQ(copy_file_checked(root, place, key, handle).value(), true);
    EXPECT_EQ(test::read_text(place / "tls" / "key.pem"), test::read_text(root / "tls" / "key.pem"));

    // A source gone since the listing is nothing to carry.
    put(root / "gone", "x");
    ListedFile gone = listed("gone");
    fs::remove(root / "gone");
    // The entry was listed before the file was removed. The answer is false and not an error, so a
    // file that vanishes during a pass does not end the move.
    EXPECT_EQ(copy_file_checked(root, place, gone, handle).value(), false);
}

TEST_F(CopyFixture, PacksAreLinkedOnOneDiskAndCancelStopsACopy) {
    // The path matters: only below an account's packs folder is the file listed as a Pack, the
    // kind that may be linked.
    put(root / "accounts" / "a" / "packs" / "p.pack", std::string(5000, 'p'));
    handle.linking = true;
    ListedFile pack = listed("accounts/a/packs/p.pack");
    ASSERT_EQ(copy_file_checked(root, place, pack, handle).value(), true);
    struct stat a {}, b {};
    ::stat((root / pack.path).c_str(), &a);
    ::stat((place / pack.path).c_str(), &b);
    // Equal inode numbers mean both names lead to one file, so a hard link was made and no bytes
    // were written.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // A linked pack counts with all its 5000 bytes towards progress, just as a copied file does.
    EXPECT_EQ(handle.bytes_done.load(), 5000u);

    put(root / "big", std::string(4 * 1'048'576, 'b'));
    ListedFile big = listed("big");
    // The flag is raised before the copy begins, so the result does not hang on timing. The file
    // is listed outside any packs folder, so it goes the way of a copy even though linking is
    // still on.
    handle.cancel_asked = true;
    auto cancelled = copy_file_checked(root, place, big, handle);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, MoveError::Kind::Cancelled);
    EXPECT_EQ(cancelled.error().text(), "it was cancelled");
    // A cancelled copy removes its own unfinished file: neither the ".part" name nor the final one
    // may be left.
    EXPECT_FALSE(fs::exists(place / "big.part"));
    EXPECT_FALSE(fs::exists(place / "big"));
}

TEST(MoveErrorText, VerbsAndRoom) {
    auto io = MoveError::io("naming", "/x/y", std::make_error_code(std::errc::permission_denied));
    // The text is built from the verb, the path, the system's message and the error number, here
    // 13 for EACCES on Linux.
    EXPECT_EQ(io.text(), "naming /x/y failed: Permission denied (os error 13)");
    EXPECT_FALSE(io.out_of_room());
    EXPECT_TRUE(MoveError::io("writing", "/x", std::error_code(ENOSPC, std::generic_category())).out_of_room());
    // A used-up quota counts as no room just as a full disk does, and the code is recognised in
    // the generic and in the system category.
    EXPECT_TRUE(MoveError::io("writing", "/x", std::error_code(EDQUOT, std::system_category())).out_of_room());
    // Being out of room is judged by the error code, never by the wording, so a plain sentence
    // about space does not count.
    EXPECT_FALSE(MoveError::said("No space").out_of_room());
}

TEST(MovePlace, Problems) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "accounts");
    put(dir / "full" / "thing", "x");
    // The mark names another root than the one being moved, so this folder is treated as holding
    // something foreign and not as an earlier try.
    put(dir / "other" / "ostrel-move.json", R"({"what":"w","from":"/elsewhere","started":1})");
    struct Case {
        std::string typed;
        std::string problem;
    };
    const std::string d = dir.path().string();
    // Each row pairs what was typed with the one sentence expected back. In the first row the
    // outer blanks and the quotes are stripped, which leaves nothing. The rows for the root, a
    // folder inside it and a folder around it cover the three ways the two places can overlap.
    const Case cases[] = {
        {"  \"\"  ", "Type where the data should go."},
        {"data/new",
         "data/new is not a whole path.  Name the folder from the top: /mnt/big/ostrel, or /mnt/nas/ostrel where a "
         "share is mounted."},
        {"//nas/backups/x",
         "//nas/backups/x names a network share, and signing in to a share is not something the store does on this "
         "system: mount the share, and name where it is mounted."},
        {root.string(), root.string() + " is where the data is now."},
        {(root / "inner" / "deeper").string(),
         (root / "inner" / "deeper").string() + " is inside the root, " + root.string() +
             ": a copy of the data cannot be put inside the data."},
        {d, "The root, " + root.string() + ", is inside " + d + ".  Name a folder of its own for the data."},
        {d + "/full", d + "/full holds something already - 1 thing, thing among them.  Name a folder that is empty, "
                          "or not there yet."},
        {d + "/other", d + "/other holds something already - 1 thing, ostrel-move.json among them.  Name a folder "
                           "that is empty, or not there yet."},
    };
    for (const auto& c : cases) {
        PlaceCheck check = check_new_place(root, c.typed, std::nullopt);
        // Exactly one problem per row, so the first obstacle found must not drag others along.
        // This has to be an ASSERT, because the next line reads element 0.
        ASSERT_EQ(check.problems.size(), 1u) << c.typed;
        EXPECT_EQ(check.problems[0], c.problem);
    }
    EXPECT_FALSE(fs::exists(root / "inner"));  // made for the look, removed again
    // The place itself would do, so the problem comes from the sign-in alone: a name and password
    // are accepted only with a share path.
    PlaceCheck named = check_new_place(root, (dir / "new").string(), ShareSignIn{"ann", "pw"});
    EXPECT_EQ(named.problems.at(0), "A name and password are for a share named by its \\\\server\\share path, and " +
                                        (dir / "new").string() + " is not one.  Leave them empty, or name the share.");
}

TEST(MovePlace, AGoodPlaceAndAnEarlierTry) {
    test::TempDir dir;
    const fs::path root = make_root(dir);
    const fs::path place = dir / "new" / "deeper";
    // Blanks and quotes around the path, as a paste may leave them, are removed before the look,
    // and the cleaned path is what target holds.
    PlaceCheck check = check_new_place(root, "  \"" + place.string() + "\" ", std::nullopt);
    EXPECT_TRUE(check.problems.empty()) << check.problems.at(0);
    EXPECT_EQ(check.target, place);
    // Root and place lie in the same temporary folder and so on one disk, which hard links need.
    EXPECT_TRUE(check.linking);
    EXPECT_FALSE(check.earlier_try);
    EXPECT_EQ(check.files, list_files_to_move(root)->files.size());
    EXPECT_EQ(check.needed, check.bytes - 6000);  // the two packs are linked
    EXPECT_TRUE(check.free.has_value());
    // Guards the fixed positions read below; the room finding is looked up from the back, since
    // findings may stand between it and the first two.
    ASSERT_GE(check.findings.size(), 4u);
    EXPECT_EQ(check.findings[0], "The store can write files there, read them back the same, rename them and remove them.");
    EXPECT_EQ(check.findings[1], "It is on this computer's own disks, and a database can be kept there.");
    EXPECT_TRUE(check.findings.back().starts_with("There is room: the store holds ")) << check.findings.back();
    EXPECT_FALSE(fs::exists(dir / "new"));  // every folder it made is gone again

    fs::create_directories(place);
    // The mark names this very root as its source, which is what turns a folder that is not empty
    // from a problem into an earlier try.
    put(place / "ostrel-move.json", write_target_mark(TargetMark{"w", fs::canonical(root).string(), 1}));
    PlaceCheck again = check_new_place(root, place.string(), std::nullopt);
    EXPECT_TRUE(again.problems.empty());
    EXPECT_TRUE(again.earlier_try);
    EXPECT_TRUE(fs::exists(place));  // it was there before: not removed
    // Only the mark is left in the folder, so the files written there to try the place out have
    // been removed again.
    EXPECT_EQ(std::count_if(fs::directory_iterator(place), fs::directory_iterator(), [](auto&) { return true; }), 1);
}

TEST(MoveDatabases, CarriedCheckedAndCounted) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    {
        // Both handles live in the inner block, so the databases are closed again before they are
        // copied.
        auto db = db::Database::open(root / "odd.db").value();
        // The table's name contains a double quote, written doubled in SQL. Code that builds a
        // statement for each table has to double it again, or the statement breaks on this name.
        ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE \"we\"\"ird\" (n); INSERT INTO \"we\"\"ird\" "
                            "VALUES (1), (2); CREATE TABLE plain (n); INSERT INTO plain VALUES (3)"));
        auto empty = db::Database::open(root / "empty.db").value();
    }
    const fs::path place = dir / "place";
    // SQLite looks for a "-wal" file beside a database by name alone, so a leftover one must not
    // be taken for part of the new copy.
    put(place / "odd.db-wal", "left by an earlier try");
    // Written by hand with size 0 and no time: the copy of a database does not depend on the size
    // or time in its entry.
    ListedFile odd{"odd.db", 0, std::nullopt, FileKind::Database};
    // The message after << is evaluated only when the check fails, so the second call to
    // copy_databases runs just to fetch the error text.
    ASSERT_TRUE(copy_databases(root, place, odd)) << copy_databases(root, place, odd).error().text();
    auto copy = db::Database::open(place / "odd.db").value();
    EXPECT_EQ(copy.query_int("SELECT COUNT(*) FROM \"we\"\"ird\"").value().value(), 2);
    ASSERT_TRUE(copy_databases(root, place, ListedFile{"empty.db", 0, std::nullopt, FileKind::Database}));

    // Both open as stores, with no account to tell them apart.
    EXPECT_TRUE(check_copy_opens(root, place));
}

TEST(MoveRecordFile, WrittenInTheHomeAndPlacesCompared) {
    test::TempDir dir;
    EXPECT_FALSE(read_move_record(dir.path()));
    Record r;
    r.from = "/a";
    r.to = "/b";
    r.pid = platform::current_process_id();
    r.state = MoveState::closing;
    write_move_record(dir.path(), r);
    // Compares the whole record, so each field that takes part in equality has to survive being
    // written and read back.
    EXPECT_EQ(read_move_record(dir.path()).value(), r);
    EXPECT_FALSE(fs::exists(dir / "move.json.part"));
    EXPECT_FALSE(move_under_way_elsewhere(dir.path()));  // this process
    // This number lies above the highest process id Linux hands out, so no live process can have
    // it by chance.
    r.pid = 999'999'999;
    write_move_record(dir.path(), r);
    EXPECT_FALSE(move_under_way_elsewhere(dir.path()));  // gone
    // Well-formed JSON is not enough: a record that cannot be accepted reads as no record at all,
    // not as a half-filled one.
    put(dir / "move.json", R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"moving"})");
    EXPECT_FALSE(read_move_record(dir.path()));

    fs::create_directories(dir / "x");
    EXPECT_TRUE(same_place(dir / "x", dir.path().string() + "/x/"));
    EXPECT_TRUE(same_place(dir / "x", dir / "x" / ".." / "x"));
    // Neither folder exists, so the comparison also has to give an answer where nothing on disk
    // can be looked up.
    EXPECT_FALSE(same_place("/not/there", "/not/there2"));
    // As text "/data2/x" begins with "/data", so the test must go by whole path components and not
    // by a string prefix.
    EXPECT_FALSE(is_within("/data2/x", "/data"));
    EXPECT_TRUE(is_within("/data/x", "/data"));
}

// --- whole moves -------------------------------------------------------------------------

struct MoveRun : ::testing::Test {
    test::TempDir dir;
    fs::path root;
    fs::path home = dir / "home";
    fs::path target = dir / "new";
    // Guards rewritten and restarted, which the request's callbacks set from the move's thread.
    std::mutex mu;
    // Stays empty as long as no move has come as far as changing the settings, which is how the
    // failing and cancelled runs show that they stopped earlier.
    std::optional<fs::path> rewritten;
    bool restarted = false;

    void SetUp() override {
        root = make_root(dir);
        fs::create_directories(home);
        // Short limits keep the tests quick. The 2'000ms and the first 2 come back in the words of
        // a closing that failed: "2 seconds after the store closed" and "each of the 2 times it
        // tried".
        set_closing_times(ClosingTimes{2'000ms, 5ms, 2, 6});
        set_pass_hook({});
    }
    void TearDown() override {
        // The join comes first, because the move's thread may still call the hook and the
        // callbacks, and these use members of this fixture. The closing times and the hook are
        // shared by the whole process, so they are put back for the next test.
        join_move_threads();
        finish_move_at_start(home, root);  // lets go of anything held
        set_closing_times(ClosingTimes{});
        set_pass_hook({});
    }
    // Both callbacks capture this fixture, so the move's thread must be joined before the fixture
    // goes. They only note that they were called: no settings are written and nothing restarts.
    MoveRequest request() {
        MoveRequest r;
        r.root = root;
        r.home = home;
        r.target = target;
        r.by = "admin";
        r.rewrite_settings = [this](const fs::path& p) -> tl::expected<void, std::string> {
            std::lock_guard l(mu);
            rewritten = p;
            return {};
        };
        r.restart = [this] {
            std::lock_guard l(mu);
            restarted = true;
        };
        return r;
    }
};

TEST_F(MoveRun, SwitchesAndTheNextStartFinishes) {
    // Written into the root while it is closed: carried by the next pass.
    // While closed for the last pass every task passes over its turn, the staged update too.
    std::atomic<int> skipped_while_closed{0};
    // The hook captures a local counter by reference, which holds only because the test joins the
    // move's thread before it returns.
    set_pass_hook([this, &skipped_while_closed](int pass) {
        // Appears in the root only once the first pass is under way, so finding it in the target
        // further down shows that a later pass listed the root anew.
        if (pass == 1) put(root / "accounts" / "a1" / "late.json", "late");
        if (serve::turn_skipped(serve::SkipsTurn::while_moving) &&
            serve::turn_skipped(serve::SkipsTurn::while_moving_or_move) &&
            serve::turn_skipped(serve::SkipsTurn::while_move_under_way))
            ++skipped_while_closed;
    });
    ASSERT_TRUE(start_move(request()));
    // start_move returns once the move is registered and not when it is finished, so a second call
    // right behind it is turned away.
    EXPECT_EQ(start_move(request()).error(), "A move is already under way.");
    join_move_threads();
    EXPECT_GT(skipped_while_closed.load(), 0);
    ASSERT_TRUE(rewritten) << read_move_record(home).value_or(Record{}).said;
    EXPECT_EQ(*rewritten, target);
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(is_moving());  // closed until the next start
    ASSERT_TRUE(current_move());
    EXPECT_EQ(current_move()->current_phase(), MovePhase::Switched);
    Record r = read_move_record(home).value();
    // The move itself only gets as far as switching; done is written by finish_move_at_start,
    // called further down in place of the next start.
    EXPECT_EQ(r.state, MoveState::switching);
    EXPECT_TRUE(r.linked);
    EXPECT_EQ(test::read_text(target / "accounts" / "a1" / "late.json"), "late");
    EXPECT_EQ(fs::status(target / "tls" / "key.pem").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(target / "devices.db"));
    // The registry is held still until the process ends or starts serving again: a later
    // writer (a computer enrolled by another process) fails busy and says so, rather than
    // writing into the old place after its copy was taken.
    {
        // The short timeout makes the attempt give up after 50 ms. BEGIN IMMEDIATE asks for the
        // write lock at once, so the held lock shows without changing any data.
        auto other = db::Database::open(root / "devices.db", {.busy_timeout_ms = 50}).value();
        auto wrote = other.exec("BEGIN IMMEDIATE");
        ASSERT_FALSE(wrote);
        EXPECT_TRUE(wrote.error().busy());
        auto registry = open_registry(root, false);
        // Opening the registry may itself fail while it is held, which is fine here; only when it
        // opens is the enrolment checked.
        if (registry) {
            auto enrolled = (*registry)->enroll_device("a1", "laptop", std::nullopt, std::nullopt);
            ASSERT_FALSE(enrolled);
            EXPECT_NE(enrolled.error().message().find("locked"), std::string::npos) << enrolled.error().message();
        }
    }

    // Called with the new place as the root, as a start with the rewritten settings would do. That
    // the root equals the record's target is what makes the move count as done.
    finish_move_at_start(home, target);
    EXPECT_FALSE(is_moving());
    EXPECT_FALSE(current_move());
    r = read_move_record(home).value();
    EXPECT_EQ(r.state, MoveState::done);
    EXPECT_TRUE(r.said.starts_with("The store's data was moved from " + root.string() + " to " + target.string() +
                                   ": " + std::to_string(r.files) + " files, "))
        << r.said;
    EXPECT_TRUE(r.said.ends_with("The old copy is kept at " + root.string() +
                                 " until it is removed from the Maintenance page."))
        << r.said;
    EXPECT_EQ(r.leftover, (Leftover{root, LeftoverKind::old}));
    // With its mark gone, the new place no longer looks like an unfinished copy.
    EXPECT_FALSE(fs::exists(target / "ostrel-move.json"));
    const std::string moved = test::read_text(root / "MOVED.txt");
    EXPECT_TRUE(moved.starts_with("This folder is an Ostrel store's data as it stood on ")) << moved;
    EXPECT_NE(moved.find(", when the store moved to\r\n" + target.string() + "\r\n\r\nThe store no longer uses it."),
              std::string::npos);
    EXPECT_TRUE(moved.ends_with("for as long as you like.\r\n"));
    // The same sentence is kept twice, in the record in the home folder and in the chore note that
    // lies in the new root.
    EXPECT_EQ(read_chore_note(target, "move").value().said, r.said);
    auto db = db::Database::open(root / "devices.db", {.busy_timeout_ms = 50}).value();
    EXPECT_TRUE(db.exec("BEGIN IMMEDIATE; COMMIT"));  // let go

    // A new move is refused while the old copy is there; removing it clears the record.
    auto refused = start_move(request());
    // The record has room for one leftover, so starting another move would overwrite the only note
    // of the old copy.
    EXPECT_EQ(refused.error(), "The last move left the old copy at " + root.string() +
                                   ".  Remove it first - a new move would forget it was there.");
    auto removing = remove_move_leftover(home, target);
    ASSERT_TRUE(removing) << removing.error();
    // The removal goes on in the background after the call returns. The loop waits at most 500
    // times 10 ms, or 5 seconds, and the check below then decides.
    for (int i = 0; i < 500 && removal_under_way(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(root));
    r = read_move_record(home).value();
    EXPECT_FALSE(r.leftover);
    EXPECT_TRUE(r.said.ends_with("  The old copy has since been removed.")) << r.said;
    EXPECT_EQ(remove_move_leftover(home, target).error(), "The last move left nothing behind.");
}

TEST_F(MoveRun, CancelledKeepsThePartialCopyForTheNextTry) {
    // 64 MiB outside the packs have to be copied and not linked, which gives the cancel time to
    // arrive while the copying is still going on.
    put(root / "big", std::string(64 * 1'048'576, 'b'));
    ASSERT_TRUE(start_move(request()));
    // Kept here because current_move() gives nothing once the cancelled move has ended.
    auto handle = current_move();
    ASSERT_TRUE(handle);
    while (handle->current_phase() == MovePhase::Measuring) std::this_thread::sleep_for(1ms);
    // Copying with the store serving: the feed look and the staged update pass over their
    // turns, the tasks that skip on the moving flag alone do not.
    EXPECT_FALSE(serve::turn_skipped(serve::SkipsTurn::while_moving));
    EXPECT_TRUE(serve::turn_skipped(serve::SkipsTurn::while_moving_or_move));
    EXPECT_TRUE(serve::turn_skipped(serve::SkipsTurn::while_move_under_way));
    EXPECT_TRUE(handle->ask_cancel());
    join_move_threads();
    EXPECT_FALSE(current_move());
    EXPECT_FALSE(is_moving());
    EXPECT_FALSE(serve::turn_skipped(serve::SkipsTurn::while_moving_or_move));
    EXPECT_FALSE(serve::turn_skipped(serve::SkipsTurn::while_move_under_way));
    EXPECT_FALSE(rewritten);
    Record r = read_move_record(home).value();
    EXPECT_EQ(r.state, MoveState::cancelled);
    EXPECT_EQ(r.said, "The move to " + target.string() + " was cancelled.  The store carries on from " +
                          root.string() + ", where nothing was changed.  What had been copied is kept at " +
                          target.string() +
                          ": a move to the same place picks it up, and it can be removed from the Maintenance page.");
    EXPECT_EQ(r.leftover, (Leftover{target, LeftoverKind::partial}));
    auto note = read_chore_note(root, "move").value();
    // A cancel was asked for and so is no problem in the note, unlike the failed move in the next
    // test.
    EXPECT_FALSE(note.problem);
    EXPECT_FALSE(fs::exists(root / "running-move.json"));

    // Elsewhere the partial copy is in the way; at the same place it is picked up.
    MoveRequest elsewhere = request();
    elsewhere.target = dir / "third";
    EXPECT_EQ(start_move(std::move(elsewhere)).error(),
              "The last move left a partial copy at " + target.string() +
                  ".  Remove it first - a new move would forget it was there.");
    // The leftover partial copy does not stand in the way this time, because the request names the
    // same target as the record.
    ASSERT_TRUE(start_move(request()));
    join_move_threads();
    EXPECT_EQ(read_move_record(home).value().state, MoveState::switching) << read_move_record(home)->said;
}

TEST_F(MoveRun, ALongRequestFailsTheClosingAndAChoreRefusesTheStart) {
    auto& in_flight = serve::requests_in_flight;
    // The count never falls to zero while the move runs, so each closing waits out its limit and
    // the store opens again.
    in_flight += 1;  // a request that outlasts every try
    ASSERT_TRUE(start_move(request()));
    join_move_threads();
    // Lowered only after the join, so no try can slip through, and before the second move below,
    // which could not close otherwise.
    in_flight -= 1;
    EXPECT_FALSE(is_moving());
    Record r = read_move_record(home).value();
    EXPECT_EQ(r.state, MoveState::failed);
    EXPECT_EQ(r.said, "The move to " + target.string() +
                          " did not happen: 1 request(s) were still being answered 2 seconds after the store closed "
                          "for the last pass, each of the 2 times it tried.  The store carries on from " +
                          root.string() + ", where nothing was changed.  What had been copied is kept at " +
                          target.string() +
                          ": a move to the same place picks it up, and it can be removed from the Maintenance page.");
    EXPECT_TRUE(read_chore_note(root, "move").value().problem);

    // A live collection stands in the way; one whose process is gone does not.
    fs::path note = note_chore_under_way(root, "collection", "a hand");
    // The note carries this test's own process id, which is alive, so the collection counts as
    // running.
    EXPECT_EQ(start_move(request()).error(),
              "A collection is under way (process " + std::to_string(platform::current_process_id()) +
                  ").  Start the move when it has finished.");
    put(note, R"({"pid":999999999,"started":1,"by":"x"})");
    // The target still holds the partial copy of the failed move, and the same place is named
    // again, so the start is allowed.
    ASSERT_TRUE(start_move(request()));
    join_move_threads();
    EXPECT_EQ(read_move_record(home).value().state, MoveState::switching);
}

// The calls of `under` (the kernel's unless told), but a write into a ".part" file under `full`
// finds no room.
class FullPlace final : public platform::FileSystem {
public:
    // Holds a reference to the system below and does not own it, so that one has to outlive this
    // object.
    explicit FullPlace(fs::path full, platform::FileSystem& under = platform::real_file_system())
        : full_(std::move(full)), under_(under) {}
    int open(const char* path, int flags, unsigned mode) override {
        int fd = real().open(path, flags, mode);
        std::string_view p(path);
        std::lock_guard l(mu_);
        // A write gets only a descriptor and no path, so the decision is made at the open and
        // remembered by descriptor. A failed open gives -1 and is not remembered.
        if (fd >= 0 && p.starts_with(full_.native()) && p.ends_with(".part")) full_fds_.insert(fd);
        return fd;
    }
    ssize_t read(int fd, void* out, std::size_t n) override { return real().read(fd, out, n); }
    ssize_t pread(int fd, void* out, std::size_t n, off_t o) override { return real().pread(fd, out, n, o); }
    ssize_t write(int fd, const void* bytes, std::size_t n) override {
        {
            // The lock covers only the look into the set and is let go before the real write, so a
            // slow write does not hold up other threads.
            std::lock_guard l(mu_);
            if (full_fds_.contains(fd)) {
                // Fails the way the kernel does, with errno set and -1 returned, so the caller's
                // own handling of a full disk is what runs.
                errno = ENOSPC;
                return -1;
            }
        }
        return real().write(fd, bytes, n);
    }
    int fsync(int fd) override { return real().fsync(fd); }
    int close(int fd) override {
        {
            // Forgotten before the real close. Once closed, the number may be given to a file
            // another thread opens, and erasing afterwards could drop the entry of that new file.
            std::lock_guard l(mu_);
            full_fds_.erase(fd);
        }
        return real().close(fd);
    }
    int rename(const char* a, const char* b) override { return real().rename(a, b); }
    int rename_noreplace(const char* a, const char* b) override { return real().rename_noreplace(a, b); }
    int link(const char* a, const char* b) override { return real().link(a, b); }
    int unlink(const char* p) override { return real().unlink(p); }
    int mkdir(const char* p, unsigned mode) override { return real().mkdir(p, mode); }
    int rmdir(const char* p) override { return real().rmdir(p); }
    int stat(const char* p, platform::FileStatus& out) override { return real().stat(p, out); }
    int lstat(const char* p, platform::FileStatus& out) override { return real().lstat(p, out); }
    int fstat(int fd, platform::FileStatus& out) override { return real().fstat(fd, out); }
    int list(const char* p, std::vector<platform::FolderEntry>& out) override { return real().list(p, out); }
    int chmod(const char* p, unsigned mode) override { return real().chmod(p, mode); }
    int set_modified(const char* p, fs::file_time_type when) override { return real().set_modified(p, when); }

private:
    // Whatever lies underneath, which need not be the kernel: one test below puts a FaultyFiles
    // there.
    platform::FileSystem& real() { return under_; }
    fs::path full_;
    platform::FileSystem& under_;
    std::mutex mu_;
    std::set<int> full_fds_;
};

TEST_F(MoveRun, AFullNewPlaceRemovesWhatWasCopied) {
    FullPlace full(target);
    platform::FileSystem* before = platform::use_file_system(&full);
    ASSERT_TRUE(start_move(request()));
    join_move_threads();
    // The file system is set for the whole process. It is put back after the join, so the move's
    // thread has stopped using it, and before full goes out of scope.
    platform::use_file_system(before);
    Record r = read_move_record(home).value();
    EXPECT_EQ(r.state, MoveState::failed);
    // Only the start and the end of the sentence are compared, since which file hits the full disk
    // first is not fixed here.
    EXPECT_TRUE(r.said.starts_with("The move to " + target.string() + " did not happen: writing " + target.string()))
        << r.said;
    EXPECT_TRUE(r.said.ends_with("No space left on device (os error 28).  The store carries on from " + root.string() +
                                 ", where nothing was changed.  What had been copied was removed, since the new place "
                                 "had run out of room."))
        << r.said;
    // Unlike a cancelled move, one that ran out of room removes its copy and gives the space back,
    // so there is no leftover for the record to name.
    EXPECT_FALSE(r.leftover);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(rewritten);
    EXPECT_TRUE(fs::exists(root / "tls" / "key.pem"));
}

// The power goes the moment the failed move has written down that the copy was removed: the
// copy stays gone, or the record would have forgotten a copy that came back.
TEST_F(MoveRun, AFullNewPlaceIsRemovedForGoodBeforeTheRecordSaysSo) {
    // Declared before full, which keeps a reference to it; locals are destroyed in reverse order,
    // so it also goes last.
    test::FaultyFiles faults(dir / "holding");
    FullPlace full(target, faults);
    platform::FileSystem* before = platform::use_file_system(&full);
    ASSERT_TRUE(start_move(request()));
    join_move_threads();
    // Only after the join, so the move has written its record by then. What is read below is the
    // state after the power cut, not what the move saw.
    faults.power_back();
    platform::use_file_system(before);
    Record r = read_move_record(home).value();
    EXPECT_TRUE(r.said.ends_with("What had been copied was removed, since the new place had run out of room."))
        << r.said;
    EXPECT_FALSE(r.leftover);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(MoveRun, APlaceWithAProblemFailsBeforeAnythingIsWritten) {
    put(target / "stranger", "x");
    // The start itself succeeds: the look at the place happens on the move's thread, so the
    // refusal shows up in the record and not in the returned value.
    ASSERT_TRUE(start_move(request()));
    join_move_threads();
    Record r = read_move_record(home).value();
    EXPECT_EQ(r.state, MoveState::failed);
    EXPECT_EQ(r.said, "The move to " + target.string() + " did not happen: " + target.string() +
                          " holds something already - 1 thing, stranger among them.  Name a folder that is empty, or "
                          "not there yet.  The store carries on from " +
                          root.string() + ", where nothing was changed.");
    // Nothing was copied, so there is no partial copy to name, and the stranger's folder must not
    // be offered for removal.
    EXPECT_FALSE(r.leftover);
    EXPECT_FALSE(fs::exists(target / "ostrel-move.json"));
}

TEST_F(MoveRun, AStopMidMoveIsClosedAtTheNextStart) {
    // The record is made by hand to look like one left by a process that died while copying: the
    // state is an unfinished one and the process id belongs to nobody.
    Record r;
    r.from = root;
    r.to = target;
    r.started = 10;
    r.by = "admin";
    r.pid = 999'999'999;  // gone
    r.state = MoveState::copying;
    write_move_record(home, r);
    // The mark in the target shows that a copy had been begun there, so the closing sentence
    // speaks of a kept copy.
    put(target / "ostrel-move.json", "{}");
    // Called with the old root, since the settings were never rewritten. The same call with the
    // target as root finishes a move instead.
    finish_move_at_start(home, root);
    Record after = read_move_record(home).value();
    EXPECT_EQ(after.state, MoveState::failed);
    EXPECT_EQ(after.said, "The move to " + target.string() +
                              " did not happen: the store stopped while it was under way.  The store carries on from " +
                              root.string() + ", where nothing was changed.  What had been copied is kept at " +
                              target.string() +
                              ": a move to the same place picks it up, and it can be removed from the Maintenance "
                              "page.");
    // Kept in the record as a partial copy, so it can be picked up by a move to the same place or
    // removed.
    EXPECT_EQ(after.leftover, (Leftover{target, LeftoverKind::partial}));
}

}  // namespace
}  // namespace ostrel
