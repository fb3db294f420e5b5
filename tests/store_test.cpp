/*
 * Pins down what opening a store root and its accounts leaves on disk, what is refused, and the
 * exact words of the errors. The tests work on real folders and SQLite files in temporary
 * directories. Many of them prepare the disk first, by writing a marker, an old folder layout or
 * rows in index.db, then open the root or account and read the result back through a separate
 * connection or as plain text. Because a store keeps its accounts open and hands the same object
 * out again, a test that needs the opening steps to run a second time builds a second ChunkStore
 * on the same folder.
 */
#include "store/store.h"

// g++ 12 warns falsely about string concatenation at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/db.h"
#include "support/temp_dir.h"

using namespace ostrel;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;
namespace fs = std::filesystem;

using Kind = StoreError::Kind;

// The table pairs the factory functions with the kind and the full sentence they must yield. The
// wording is compared whole, so a changed comma in a message fails here and has to be changed in
// both places.
TEST(StoreErrors, EachKindHasItsMessage) {
    struct Case {
        StoreError error;
        Kind kind;
        std::string message;
    };
    // Sizes are worded in units of a thousand: 1073741824 bytes reads as 1.1 GB, where units of
    // 1024 would give 1.0. A small figure such as 1536 stays in bytes. The bad_format rows show
    // that the marker's text is quoted and escaped, so a tab appears as \t and an empty marker as
    // a visible pair of quotes.
    const std::vector<Case> cases = {
        {StoreError::unknown_account("ann"), Kind::UnknownAccount, "no account is named ann"},
        {StoreError::bad_name("a b"), Kind::BadName, "a b is not a name this store will accept"},
        {StoreError::no_such_chunk("ab"), Kind::NoSuchChunk, "this account does not hold the chunk ab"},
        {StoreError::no_such_snapshot(), Kind::NoSuchSnapshot, "no such snapshot"},
        {StoreError::snapshot_incomplete("cd"), Kind::SnapshotIncomplete,
         "the snapshot names a chunk this account does not hold: cd"},
        {StoreError::bad_snapshot("why"), Kind::BadSnapshot, "the snapshot could not be read: why"},
        {StoreError::no_such_device("d1"), Kind::NoSuchDevice, "no machine is enrolled here as d1"},
        {StoreError::already_superseded("d2"), Kind::AlreadySuperseded,
         "the machine d2 has already been replaced"},
        {StoreError::set_belongs_elsewhere("docs", "d3"), Kind::SetBelongsElsewhere,
         "the set docs belongs to another machine on this account, d3"},
        {StoreError::no_key(), Kind::NoKey, "this account has no key yet"},
        {StoreError::key_mismatch("k1"), Kind::KeyMismatch,
         "this account's backups are kept under another key, k1"},
        {StoreError::bad_key("whole text"), Kind::BadKey, "whole text"},
        {StoreError::compaction_refused("because"), Kind::CompactionRefused,
         "this pack was left as it is: because"},
        {StoreError::gate_held("held text"), Kind::GateHeld, "held text"},
        {StoreError::quota_exceeded(1536, 1073741824, 1048576), Kind::QuotaExceeded,
         "this account holds 1536 bytes of the 1.1 GB it may hold, and this would take it to 1.1 MB.  "
         "Nothing more can be stored until some is freed or the plan is raised."},
        {StoreError::bad_format("word\t"), Kind::BadFormat,
         "the root's format file holds \"word\\t\", which is not a format number"},
        {StoreError::bad_format(""), Kind::BadFormat,
         "the root's format file holds \"\", which is not a format number"},
        {StoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)), Kind::Io,
         "No such file or directory"},
        {StoreError::db(db::DbError{5, 5, "database is locked"}), Kind::Db, "database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(store_error_text(c.error), c.message);
        // The sentence already carries the underlying reason, as in the Io and Db rows, so the
        // converted error must not list it again as a cause.
        EXPECT_TRUE(c.error.to_error().causes().empty());
    }
    // The arguments are the format found, then the newest format known. Swapping them would still
    // compile, and the message and diagnostic below are what catch it.
    auto newer = StoreError::newer_format(2, 1);
    // The second sentence says where the release that wrote the root can be had.
    EXPECT_EQ(newer.message(),
              "this root was written by a newer store: its data format is 2, and this program knows "
              "up to 1.  Run the release of ostrel-store that wrote it, taken from the maker's "
              "download archive at https://releases.ostrel.example/, rather than this one.");
    // A diagnostic has three shapes: named fields in braces when there are several values, a
    // quoted value in parentheses when there is one, and the bare kind when there is none.
    EXPECT_EQ(newer.diagnostic(), "NewerFormat { found: 2, known: 1 }");
    EXPECT_EQ(StoreError::set_belongs_elsewhere("s", "d").diagnostic(),
              "SetBelongsElsewhere { set_id: \"s\", device_id: \"d\" }");
    EXPECT_EQ(StoreError::bad_name("x").diagnostic(), "BadName(\"x\")");
    EXPECT_EQ(StoreError::no_key().diagnostic(), "NoKey");
    // Callers can still tell a busy database from other failures.
    EXPECT_TRUE(StoreError::db(db::DbError{5, 5, "database is locked"}).db_error().busy());
}

TEST(StoreErrors, PackErrorMessages) {
    // PackError is filled in field by field. The kind decides which fields the message reads, so
    // the errors below set just those and leave the others as they are.
    auto make = [](PackError::Kind k) {
        PackError e;
        e.kind = k;
        return e;
    };
    PackError too_long = make(PackError::Kind::IndexTooLong);
    too_long.index_length = 77;
    PackError bad_index = make(PackError::Kind::BadIndex);
    bad_index.reader_error = "EOF while parsing a value at line 1 column 0";
    PackError bad_hash = make(PackError::Kind::BadHash);
    bad_hash.entry = 3;
    PackError implausible = make(PackError::Kind::ImplausibleLength);
    implausible.entry = 1;
    implausible.length = 0;
    PackError gap = make(PackError::Kind::NotContiguous);
    gap.entry = 2;
    gap.offset = 10;
    gap.expected = 9;
    PackError lengths = make(PackError::Kind::LengthMismatch);
    lengths.accounted = 5;
    lengths.held = 6;
    // The two hashes differ in letter case on purpose: the message must repeat what was sent as it
    // came, "BB", and not a lowered copy.
    PackError hash = make(PackError::Kind::HashMismatch);
    hash.entry = 1;
    hash.computed = "aa";
    hash.sent = "BB";
    const std::vector<std::pair<PackError, std::string>> cases = {
        {make(PackError::Kind::TooShort), "the pack is too short to hold an index length"},
        {too_long, "the pack index is 77 bytes, which is longer than the pack"},
        {bad_index, "the pack index could not be read: EOF while parsing a value at line 1 column 0"},
        {make(PackError::Kind::Empty), "the pack holds no chunks"},
        {bad_hash, "chunk 3 has a hash that is not 64 hex characters"},
        {implausible, "chunk 1 claims to be 0 bytes, which is not a plausible chunk"},
        {gap, "chunk 2 starts at 10 where 9 was expected: chunks must be contiguous and in order"},
        {lengths, "the index accounts for 5 bytes but the body holds 6"},
        {hash, "chunk 1 hashes to aa but was sent as BB"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(pack_error_text(e), text);
}

TEST(Root, EmptyFolderGetsAccountsAndMarker) {
    TempDir dir;
    auto store = open_root(dir.path(), false);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(fs::is_directory(dir / "accounts"));
    // The newline belongs to the expected bytes. Reading a marker tolerates white space around the
    // number, but writing one has this single form.
    EXPECT_EQ(read_text(dir / "format"), "1\n");
    EXPECT_EQ(store->root(), dir.path());
    EXPECT_FALSE(store->on_share());
}

// A root this store made is noted in the record, off its disk; found again without its marker
// (its disk not mounted, the mount point left bare) it is refused, and nothing is written into
// it. The record an older store kept in the home, on that disk, is carried over while the
// disk is there, so the refusal holds once it is gone.
TEST(Root, ARootMadeOnceIsNeverMadeAgainSilently) {
    TempDir dir;
    // The root lies inside the home folder, while the state folder lies beside it. Removing the
    // home therefore takes away the root and a record kept in the home together, as a missing disk
    // would, and leaves the state folder's record in place.
    const fs::path state = dir / "state", home = dir / "disk", root = dir / "disk" / "data";
    struct Case {
        std::string name;
        bool older_record_in_home;
    };
    for (const Case& c : {Case{"noted in the state folder", false}, Case{"carried over from the home", true}}) {
        // Both cases share one temporary directory, so the leftovers of the first must go, or its
        // record would decide the outcome of the second.
        fs::remove_all(state);
        fs::remove_all(home);
        // The first path is where the record is written; the second is where a record from an
        // older store may be found.
        const MadeRoots record{state, home};
        if (c.older_record_in_home) {
            // Passing the home as the first path plays the older store: it makes the root and
            // leaves its record on the disk itself, with nothing yet in the state folder.
            ASSERT_TRUE(open_root(root, false, MadeRoots{home, {}})) << c.name;
            ASSERT_TRUE(fs::exists(home / "made-roots.json")) << c.name;
            ASSERT_FALSE(fs::exists(state / "made-roots.json")) << c.name;
        }
        // In the second case the root already exists with its marker, so this opening makes
        // nothing new. It has to copy the note into the state folder all the same, because after
        // the home is removed there is nothing left to copy from.
        ASSERT_TRUE(open_root(root, false, record)) << c.name;
        ASSERT_TRUE(fs::exists(state / "made-roots.json")) << c.name;
        if (!c.older_record_in_home) { EXPECT_FALSE(fs::exists(home / "made-roots.json")) << c.name; }
        ASSERT_TRUE(open_root(root, false, record)) << c.name;  // opens again as it is

        fs::remove_all(home);
        // The missing disk is tried in two forms: first with an empty folder standing where the
        // root was, then with no folder at all. The removal at the end of the first pass sets up
        // the second.
        for (bool bare_mount_point : {true, false}) {
            if (bare_mount_point) fs::create_directories(root);
            auto refused = open_root(root, false, record);
            ASSERT_FALSE(refused) << c.name;
            EXPECT_EQ(refused.error().kind(), Kind::NoStoreHere);
            const std::string notes = read_text(state / "made-roots.json");
            // The text searched for is 9 characters long, so adding 9 lands on the first digit of
            // the date, and 10 characters take in the year, month and day. Reading the day from
            // the record, not from the system clock, keeps the test steady across midnight.
            const std::string today = notes.substr(notes.find("\"made\": \"") + 9, 10);
            EXPECT_EQ(refused.error().message(),
                      "the root " + root.string() + " holds no store, though one was made there on " + today +
                          ": is its disk mounted?")
                << c.name;
            if (bare_mount_point) { EXPECT_TRUE(fs::is_empty(root)) << c.name; }
            // A refusal must not create parent folders either; had it done so, a later look at the
            // path would find a folder that no one mounted.
            if (!bare_mount_point) { EXPECT_FALSE(fs::exists(home)) << c.name; }
            fs::remove_all(home);
        }
    }

    // Without a record (the tests' own stores), or for a root named for the first time, a
    // root is made as ever.
    const MadeRoots record{state, home};
    ASSERT_TRUE(open_root(dir / "other", false, record));
    EXPECT_TRUE(fs::exists(dir / "other" / "format"));
    // This is the very root that was refused above and is still in the record. It is made now
    // because no record is passed, which shows that the refusal depends on the caller handing one
    // over.
    ASSERT_TRUE(open_root(root, false));
    EXPECT_TRUE(fs::exists(root / "format"));
}

// The day a root is noted as made is the clock's, and the refusal of that root, its marker
// gone, names the same day.
TEST(Root, TheDayARootIsNotedMadeIsTheClocks) {
    struct Case {
        std::int64_t seconds;
        std::string made;
    };
    // The cases cover the start of the count, a leap day and a time with odd seconds. For example,
    // 951782400 is 11016 whole days of 86400 seconds, which falls on 29 February 2000.
    for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, Case{951'782'400, "2000-02-29T00:00:00Z"},
                          Case{1'700'000'000, "2023-11-14T22:13:20Z"}}) {
        SCOPED_TRACE(c.made);
        TempDir dir;
        ManualClock clock(c.seconds);
        // The record holds a pointer to the clock, so the clock is declared first and outlives it.
        // The empty second path means there is no older record to carry over.
        const MadeRoots record{dir / "state", {}, &clock};
        ASSERT_TRUE(open_root(dir / "data", false, record));
        EXPECT_NE(read_text(dir / "state" / "made-roots.json").find("\"made\": \"" + c.made + "\""), std::string::npos)
            << read_text(dir / "state" / "made-roots.json");

        clock.advance(std::chrono::hours(24 * 400));  // the refusal names the day made, not today
        // Only the marker is removed, and the root folder stays. With the root in the record, a
        // missing format file is enough for the refusal.
        fs::remove(dir / "data" / "format");
        auto refused = open_root(dir / "data", false, record);
        ASSERT_FALSE(refused);
        // The record keeps the full time, but the message gives the first 10 characters only. The
        // colon in the searched text makes sure nothing follows the day.
        EXPECT_NE(refused.error().message().find("made there on " + c.made.substr(0, 10) + ":"), std::string::npos)
            << refused.error().message();
    }
}

TEST(Root, FormatMarker) {
    struct Case {
        std::string marker;
        std::optional<Kind> refusal;
        std::string carried;  // BadFormat's text
    };
    // White space around the number is dropped, both for reading it and for the text an error
    // carries, so "4294967296\n" is reported without its newline. That value is one more than 32
    // bits can hold and counts as unreadable, not as a newer format. A marker that exists but is
    // blank is refused too; it is not treated as a root yet to be made.
    const std::vector<Case> cases = {
        {"1", {}, ""},
        {" 1 \r\n", {}, ""},
        {"+1", {}, ""},
        {"0", {}, ""},
        {"2", Kind::NewerFormat, ""},
        {"one", Kind::BadFormat, "one"},
        {"1.0", Kind::BadFormat, "1.0"},
        {"-1", Kind::BadFormat, "-1"},
        {"+", Kind::BadFormat, "+"},
        {"4294967296\n", Kind::BadFormat, "4294967296"},
        {"", Kind::BadFormat, ""},
        {" \n", Kind::BadFormat, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        TempDir dir;
        write_text(dir / "format", c.marker);
        auto store = open_root(dir.path(), false);
        if (!c.refusal) {
            ASSERT_TRUE(store) << store.error().message();
            EXPECT_EQ(read_text(dir / "format"), c.marker);  // never rewritten
            continue;
        }
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind(), *c.refusal);
        // The found and known numbers are asked for only with NewerFormat, and the carried text
        // only with BadFormat.
        if (*c.refusal == Kind::NewerFormat) {
            EXPECT_EQ(store.error().found(), 2u);
            EXPECT_EQ(store.error().known(), 1u);
        } else {
            EXPECT_EQ(store.error().text(), c.carried);
        }
    }
}

TEST(Root, MarkerThatIsNotUtf8IsIo) {
    TempDir dir;
    // Neither byte can occur in UTF-8, so there is no text to quote back, and the failure is
    // reported as one of reading and not as BadFormat.
    write_text(dir / "format", "\xff\xfe");
    auto store = open_root(dir.path(), false);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), Kind::Io);
}

// A plain file named accounts blocks the folder of that name. The marker must not appear before
// the folder exists, or the next opening would take a half-made root for a finished one.
TEST(Root, AccountsFolderThatCannotBeMadeIsIoAndNoMarkerIsWritten) {
    TempDir dir;
    write_text(dir / "accounts", "a file in the way");
    auto store = open_root(dir.path(), false);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), Kind::Io);
    EXPECT_FALSE(fs::exists(dir / "format"));
}

TEST(Root, ProbingTellsSharesByTheirPath) {
    TempDir dir;
    auto local = open_root_probing(dir.path());
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->on_share());
}

TEST(Root, ForgettingAccounts) {
    TempDir dir;
    auto store = open_root(dir.path(), false);
    ASSERT_TRUE(store);
    // Forgetting a name that was never opened is allowed and does nothing.
    store->forget_account("never-opened");
    auto first = store->open_account("ann");
    ASSERT_TRUE(first) << first.error().message();
    auto again = store->open_account("ann");
    ASSERT_TRUE(again);
    EXPECT_EQ(first->get(), again->get());

    store->forget_open_accounts();
    auto fresh = store->open_account("ann");
    ASSERT_TRUE(fresh);
    // The first pointer is still held, so its address cannot be reused and comparing the two
    // addresses is a sound test for a new object. The same holds for fresh further down.
    EXPECT_NE(first->get(), fresh->get());
    // The store handed out before still works for its holder.
    auto totals = account_totals(**first);
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->chunks, 0);

    store->forget_account("ann");
    auto after = store->open_account("ann");
    ASSERT_TRUE(after);
    EXPECT_NE(fresh->get(), after->get());
}

namespace {

// Opens its own connection, so it sees what has been committed to the file and not what a store
// holds in memory. A query without a value gives -1, which no test expects, so a missing row
// cannot pass for a 0. The checks are EXPECT because gtest's ASSERT works only in functions
// returning void.
std::int64_t count(const fs::path& db_path, const std::string& sql) {
    auto d = db::Database::open(db_path);
    EXPECT_TRUE(d);
    auto v = d->query_int(sql);
    EXPECT_TRUE(v);
    return v->value_or(-1);
}

// A failed ASSERT here ends this helper but not the test that called it; the test goes on and
// fails at its own checks.
void exec(const fs::path& db_path, const std::string& sql) {
    auto d = db::Database::open(db_path);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->exec(sql)) << sql;
}

// The member order matters: dir comes first because the store is built from its path, and the
// store is destroyed before it. The store is built directly, without open_root, so no marker or
// accounts folder exists until a test makes one.
struct Opened {
    TempDir dir;
    ChunkStore store{dir.path(), false};
    fs::path account(const std::string& name) { return dir / "accounts" / name; }
};

}  // namespace

TEST(OpenAccount, NamesThatAreRefusedTouchNothing) {
    Opened o;
    // Needed for the emptiness check at the end: the accounts folder has to exist, since asking
    // whether a missing folder is empty throws.
    ASSERT_TRUE(open_root(o.dir.path(), false));
    // The first name is one character over the limit of 128. The others try an empty name, a
    // space, letters outside ASCII, a dot, and a path that would climb out of the accounts folder.
    const std::vector<std::string> refused = {std::string(129, 'a'), "", "a b", "caf\xc3\xa9", "a.b",
                                              "../x"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        auto a = o.store.open_account(name);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind(), Kind::BadName);
        EXPECT_EQ(a.error().text(), name);
    }
    EXPECT_TRUE(fs::is_empty(o.dir / "accounts"));
    std::string longest = "Ab-_9";
    while (longest.size() < 128) longest += "xY1-_";
    // The loop adds 5 characters at a time and stops at 130, so the name is cut back to exactly
    // 128. It mixes capitals, small letters, digits, hyphen and underscore, the characters a name
    // may use.
    longest.resize(128);
    EXPECT_TRUE(o.store.open_account(longest));
}

TEST(OpenAccount, FreshAccountGetsItsFoldersIndexAndIdentity) {
    Opened o;
    auto a = o.store.open_account("ann");
    ASSERT_TRUE(a) << a.error().message();
    auto folder = o.account("ann");
    EXPECT_EQ((*a)->folder(), folder);
    EXPECT_TRUE(fs::is_directory(folder / "packs"));
    EXPECT_TRUE(fs::is_directory(folder / "archives"));
    auto db_path = folder / "index.db";
    EXPECT_EQ(count(db_path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                             "('chunks', 'meta', 'bookkeeping', 'measured')"),
              4);
    EXPECT_EQ(count(db_path, "SELECT value FROM meta WHERE key = 'chunks'"), 0);
    EXPECT_EQ(count(db_path, "SELECT value FROM meta WHERE key = 'bytes'"), 0);
    EXPECT_EQ(count(db_path, "SELECT value FROM meta WHERE key = 'bookkeeping_filled'"), 1);
    // SQLite also lists here the indexes it creates by itself for primary keys such as a TEXT one,
    // so a new table can change this number as well as a new CREATE INDEX.
    EXPECT_EQ(count(db_path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), 4);
    std::string identity = read_text(folder / "identity");
    EXPECT_EQ(identity, (*a)->identity());
    ASSERT_EQ(identity.size(), 32u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The outer star unwraps the result of reading the key id; what is left is an optional, and it
    // is empty because a new account has no key.
    EXPECT_FALSE(*(*a)->key_id());
}

TEST(OpenAccount, OldSnapshotsFolderBecomesArchives) {
    Opened o;
    write_text(o.account("old") / "snapshots" / "docs" / "20250101.json", "{}");
    ASSERT_TRUE(o.store.open_account("old"));
    EXPECT_TRUE(fs::exists(o.account("old") / "archives" / "docs" / "20250101.json"));
    EXPECT_FALSE(fs::exists(o.account("old") / "snapshots"));

    // With both folders present nothing is moved or merged: the old one stays where it is, and its
    // files do not show up under archives.
    write_text(o.account("both") / "snapshots" / "a.json", "{}");
    write_text(o.account("both") / "archives" / "b.json", "{}");
    ASSERT_TRUE(o.store.open_account("both"));
    EXPECT_TRUE(fs::exists(o.account("both") / "snapshots" / "a.json"));
    EXPECT_TRUE(fs::exists(o.account("both") / "archives" / "b.json"));
    EXPECT_FALSE(fs::exists(o.account("both") / "archives" / "a.json"));
}

TEST(OpenAccount, LostTotalsAreRecountedAtTheNextOpening) {
    Opened o;
    ASSERT_TRUE(o.store.open_account("ann"));
    auto db_path = o.account("ann") / "index.db";
    exec(db_path, "INSERT INTO chunks VALUES ('aa', 'p1', 0, 10), ('bb', 'p1', 10, 32)");
    // Only the bytes row is removed, yet both totals must come out right afterwards: 2 chunks, and
    // 10 + 32 = 42 bytes.
    exec(db_path, "DELETE FROM meta WHERE key = 'bytes'");
    // Asking o.store again would return the account it already has open, and the recount at
    // opening would not run.
    ChunkStore again(o.dir.path(), false);  // as a new process would
    auto a = again.open_account("ann");
    ASSERT_TRUE(a);
    EXPECT_EQ(*account_totals(**a), (ChunkTotals{2, 42}));
}

TEST(OpenAccount, OlderIndexGetsItsBookkeepingFromTheStoredRuns) {
    Opened o;
    auto folder = o.account("ann");
    fs::create_directories(folder);
    // Builds an index with just the two older tables. There is no bookkeeping table and no
    // bookkeeping_filled row, which is what makes the opening read the stored runs.
    exec(folder / "index.db",
         "CREATE TABLE chunks (hash TEXT PRIMARY KEY, pack TEXT NOT NULL, offset INTEGER NOT NULL, "
         "length INTEGER NOT NULL); CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
         "INSERT INTO meta VALUES ('chunks', 0), ('bytes', 0)");
    write_text(folder / "archives" / "docs" / "20250101T000000Z.json",
               R"({"RunTimeUtc":"2025-01-01T00:00:00Z","ManifestChunks":["AA11"],"ReferenceChunks":["bb22"]})");
    // This run has no ManifestChunks and a date without a time, and still counts. It repeats bb22
    // from the first run, which must be kept once, while AA11 from that run must come out in small
    // letters.
    write_text(folder / "archives" / "docs" / "20250102T000000Z.json",
               R"({"RunTimeUtc":"2025-01-02","ReferenceChunks":["cc33","bb22"]})");
    // Not runs: passed over.
    write_text(folder / "archives" / "docs" / "archive.json", R"({"RunTimeUtc":"x","ReferenceChunks":["dd"]})");
    // The passed-over files that can be parsed name hashes of their own, dd, ee and ff, so one
    // read by mistake would show up in the result. The broken one must not make the opening fail.
    write_text(folder / "archives" / "docs" / "20250103.json.part", R"({"RunTimeUtc":"x","ReferenceChunks":["ee"]})");
    write_text(folder / "archives" / "docs" / "broken.json", "{");
    write_text(folder / "archives" / "stray.json", R"({"RunTimeUtc":"x","ReferenceChunks":["ff"]})");
    ASSERT_TRUE(o.store.open_account("ann"));
    auto d = db::Database::open(folder / "index.db");
    ASSERT_TRUE(d);
    auto st = d->prepare("SELECT hash FROM bookkeeping ORDER BY hash");
    ASSERT_TRUE(st);
    std::vector<std::string> got;
    while (*st->step()) got.push_back(st->text(0));
    EXPECT_EQ(got, (std::vector<std::string>{"aa11", "bb22", "cc33"}));
    EXPECT_EQ(count(folder / "index.db", "SELECT value FROM meta WHERE key = 'bookkeeping_filled'"), 1);
}

TEST(OpenAccount, IdentityAndKeyIdFiles) {
    Opened o;
    // An identity file holding only white space counts as missing: a new identity is made and
    // written over it.
    write_text(o.account("blank") / "identity", " \n\t");
    auto blank = o.store.open_account("blank");
    ASSERT_TRUE(blank);
    EXPECT_EQ((*blank)->identity().size(), 32u);
    EXPECT_EQ(read_text(o.account("blank") / "identity"), (*blank)->identity());

    write_text(o.account("kept") / "identity", "  my identity\n");
    write_text(o.account("kept") / "key" / "key_id", "\n");
    auto kept = o.store.open_account("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)->identity(), "my identity");
    // Trimming affects only the value in memory. A file that holds an identity is left byte for
    // byte as it was.
    EXPECT_EQ(read_text(o.account("kept") / "identity"), "  my identity\n");
    // A key_id file with nothing but a newline means no key, the same answer as having no file.
    EXPECT_FALSE(*(*kept)->key_id());

    write_text(o.account("keyed") / "key" / "key_id", " 0123456789abcdef0123456789abcdef\n");
    auto keyed = o.store.open_account("keyed");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(**(*keyed)->key_id(), "0123456789abcdef0123456789abcdef");
}

TEST(OpenAccount, TwoThreadsAtOnceShareOneStore) {
    Opened o;
    // The threads write to separate slots, so no lock is needed, and the slots are read only after
    // the joins. A failed opening leaves its slot null, which the check on the main thread then
    // reports.
    std::vector<std::shared_ptr<AccountStore>> got(8);
    std::vector<std::thread> threads;
    // Holds the threads back until all eight have been started, so that their first openings
    // overlap instead of running one after another.
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            auto a = o.store.open_account("ann");
            if (a) got[i] = *a;
        });
    go = true;
    for (auto& t : threads) t.join();
    for (const auto& g : got) {
        ASSERT_TRUE(g);
        EXPECT_EQ(g.get(), got[0].get());
    }
}

TEST(OpenAccount, HashesAnOlderStoreKeptInCapitalsAreLoweredOnce) {
    Opened o;
    ASSERT_TRUE(o.store.open_account("ann"));
    auto db_path = o.account("ann") / "index.db";
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    std::string A(64, 'A'), B(64, 'B'), Cmixed = std::string(32, 'C') + std::string(32, 'c');
    // Five rows stand for three hashes: one in capitals only, one in small letters and again in
    // capitals under another pack, and one in two spellings, neither of them all small. Deleting
    // the hashes_lowered row makes the next opening do the lowering again.
    exec(db_path, "INSERT INTO chunks VALUES ('" + A + "', 'p', 0, 1), ('" + b + "', 'p', 1, 2), ('" + B +
                      "', 'q', 0, 2), ('" + Cmixed + "', 'q', 2, 3), ('" + std::string(64, 'C') +
                      "', 'r', 0, 3); DELETE FROM meta WHERE key = 'hashes_lowered'");
    ChunkStore again(o.dir.path(), false);
    auto s = again.open_account("ann");
    ASSERT_TRUE(s);
    EXPECT_EQ(count(db_path, "SELECT COUNT(*) FROM chunks WHERE hash <> lower(hash)"), 0);
    EXPECT_EQ(count(db_path, "SELECT COUNT(*) FROM chunks"), 3);
    // Of the two b rows the one already in small letters stays, with its pack p. For c either row
    // may survive, so its pack is not checked; both have length 3, so the total is the same.
    EXPECT_EQ(count(db_path, "SELECT COUNT(*) FROM chunks WHERE hash = '" + b + "' AND pack = 'p'"), 1);
    EXPECT_EQ(count(db_path, "SELECT COUNT(*) FROM chunks WHERE hash IN ('" + a + "', '" + c + "')"), 2);
    // The totals must be taken after the duplicates are gone. Counting the rows as inserted would
    // give 5 chunks and 1 + 2 + 2 + 3 + 3 = 11 bytes instead of 3 and 6.
    EXPECT_EQ(*account_totals(**s), (ChunkTotals{3, 1 + 2 + 3}));
}
