/*
 * Checks how opening a registry treats what it finds in the folder: nothing, an older file, a
 * damaged one, or archives with no registry beside them. The opening tests prepare a folder, run
 * open_registry or check_registry on it, and then look at devices.db through a separate connection
 * or at the file itself. kSchema is the shared measure of a complete file: a new one and a
 * migrated one must both match it, column order included. The last tests cover support grants
 * across a reopening and the text form of the clock.
 */
#include <fstream>
#include <sstream>

#include "registry_fixture.h"

namespace ostrel::test {
namespace {

// Every table and its columns in order, as a file made by this version holds them.
const std::vector<std::pair<std::string, std::vector<std::string>>> kSchema = {
    {"devices",
     {"device_id", "account", "label", "enrolled", "last_seen", "credential_hash", "superseded_by", "superseded_at",
      "revoked_at", "revoked_by", "version", "refused_version", "refused_since", "refused_at", "computer_group",
      "support_computer"}},
    {"set_ownership", {"account", "set_id", "device_id"}},
    {"support_access",
     {"id", "account", "device_id", "label", "kind", "began", "last_used", "ended", "ended_why", "reads", "detail"}},
    {"restore_requests",
     {"id", "account", "from_device", "from_label", "to_device", "to_label", "created", "sealed", "state", "taken",
      "finished", "files", "failed", "result"}},
    {"daily",
     {"day", "written", "accounts", "computers", "archives", "runs", "chunks", "bytes", "free_bytes", "bytes_in",
      "bytes_out"}},
    {"restores",
     {"id", "account", "device_id", "label", "began", "ended", "chunks", "bytes", "set_id", "under_support"}},
    {"account_mail",
     {"account", "wants", "address", "set_by", "set_at", "frequency", "cc", "last_letter_at", "days", "at"}},
    {"device_update", {"device_id", "version", "file", "asked_by", "asked_at", "state", "said", "changed_at"}},
    {"device_mail", {"device_id", "mode", "address", "set_at"}},
};

// table_info gives one row per column in table order, with the name at index 1. A table that does
// not exist gives no rows, so it shows up as an empty list and not as an error.
std::vector<std::string> columns_of(db::Database& db, const std::string& table) {
    std::vector<std::string> out;
    auto st = db.prepare("PRAGMA table_info(" + table + ")");
    EXPECT_TRUE(st);
    while (st->step().value_or(false)) out.push_back(st->text(1));
    return out;
}

// Joins the stored CREATE statements into one text, so a single comparison notices a change to any
// table or index. Sorting by name keeps the result independent of the order they were made in.
std::string schema_text(db::Database& db) {
    std::string out;
    auto st = db.prepare("SELECT sql FROM sqlite_master ORDER BY name");
    while (st->step().value_or(false)) out += st->text(0) + "\n";
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Plants a devices.db for open_registry to find. The connection closes on return, so the registry
// later opens a finished file that nobody else holds.
void make_old_file(const TempDir& dir, const std::string& sql) {
    auto db = db::Database::open(dir / "devices.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql)) << sql;
}

TEST(RegistryOpen, NewFolderGetsEveryTableAndColumnAndReopeningChangesNothing) {
    TempDir dir;
    ManualClock clock;
    {
        // The inner scope closes the first registry, so what is inspected next comes from the file
        // alone.
        auto reg = open_registry(dir.path(), false, clock);
        ASSERT_TRUE(reg) << reg.error().message();
    }
    auto db = db::Database::open(dir / "devices.db");
    ASSERT_TRUE(db);
    for (const auto& [table, columns] : kSchema) EXPECT_EQ(columns_of(*db, table), columns) << table;
    // Taken before the second opening: if a migration ran again or a table were made anew, the
    // text afterwards would differ.
    std::string before = schema_text(*db);
    {
        auto again = open_registry(dir.path(), false, clock);
        ASSERT_TRUE(again);
    }
    EXPECT_EQ(schema_text(*db), before);
    // WAL mode is recorded in the database file, so this separate connection reports what the
    // registry set.
    EXPECT_EQ(db->query_text("PRAGMA journal_mode").value(), "wal");
}

TEST(RegistryOpen, FileFromBeforeTheMigrationsGainsEveryColumn) {
    TempDir dir;
    make_old_file(dir, read_file(OSTREL_TEST_DATA "/registry/old_schema.sql"));
    // This time returns at the end of the test as the moment the old open grant was ended.
    ManualClock clock(1'700'000'000);
    auto reg = open_registry(dir.path(), false, clock);
    ASSERT_TRUE(reg) << reg.error().message();

    auto db = db::Database::open(dir / "devices.db");
    // The order counts too: added columns go to the end of a table, so a migrated file matches a
    // new one only if the new one lists them in the same order.
    for (const auto& [table, columns] : kSchema) EXPECT_EQ(columns_of(*db, table), columns) << table;

    // The old rows read NULL in the added text columns, '' in cc and 0 in the added numbers.
    auto row = (*reg)->find_account_device("alice", "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->label, "old laptop");
    EXPECT_EQ((*row)->last_seen, "1600000500");
    // One assertion covers all the added optional fields: a value in any of them makes the whole
    // expression true and fails it.
    EXPECT_FALSE((*row)->revoked_at || (*row)->revoked_by || (*row)->version || (*row)->refused_version ||
                 (*row)->refused_since || (*row)->refused_at || (*row)->computer_group);
    EXPECT_FALSE((*row)->support_computer);
    EXPECT_EQ(db->query_text("SELECT cc FROM account_mail WHERE account = 'alice'").value(), "");
    // The count of 2 takes in the mail rows of both alice and bob, so the added columns must be
    // NULL in each of them.
    EXPECT_EQ(db->query_int("SELECT count(*) FROM account_mail WHERE frequency IS NULL AND days IS NULL "
                            "AND at IS NULL AND last_letter_at IS NULL").value(),
              2);
    auto days = (*reg)->recent_days(10);
    ASSERT_TRUE(days);
    ASSERT_EQ(days->size(), 1u);
    // The two added byte counters read as 0 on the old day, whereas free_bytes reads as unset, so
    // an unknown amount is not mistaken for a full disk.
    EXPECT_EQ((*days)[0].bytes_in, 0);
    EXPECT_EQ((*days)[0].bytes_out, 0);
    EXPECT_EQ((*days)[0].free_bytes, std::nullopt);
    EXPECT_EQ((*reg)->owned_sets("alice", "0a1b2c3d4e5f60718293a4b5c6d7e8f9").value(),
              std::vector<std::string>{"documents"});

    // The mail wishes of rows written before frequency existed follow `wants`.
    EXPECT_EQ((*reg)->account_mail_of("alice").value()->frequency, LetterFrequency::weekly);
    EXPECT_EQ((*reg)->account_mail_of("bob").value()->frequency, LetterFrequency::never);

    // The grant left open by the old store is ended at the opening.
    EXPECT_EQ(db->query_text("SELECT ended || '|' || ended_why FROM support_access").value(),
              "1700000000|the store was stopped");
}

TEST(RegistryOpen, EachMigrationIsTestedByItsFirstColumnOnly) {
    TempDir dir;
    // The planted file is half migrated on purpose: account_mail has frequency but neither cc nor
    // last_letter_at, and devices has refused_version but not refused_since.
    make_old_file(dir,
                  "CREATE TABLE account_mail (account TEXT PRIMARY KEY, wants INTEGER NOT NULL, address TEXT NOT NULL, "
                  "set_by TEXT NOT NULL, set_at TEXT NOT NULL, frequency TEXT);"
                  "CREATE TABLE devices (device_id TEXT PRIMARY KEY, account TEXT NOT NULL, label TEXT NOT NULL, "
                  "enrolled TEXT NOT NULL, last_seen TEXT, credential_hash TEXT NOT NULL UNIQUE, superseded_by TEXT, "
                  "superseded_at TEXT, refused_version TEXT)");
    auto reg = open_registry(dir.path(), false);
    ASSERT_TRUE(reg) << reg.error().message();
    auto db = db::Database::open(dir / "devices.db");
    // As frequency is there, the step that begins with it counts as done, and cc and
    // last_letter_at are not added. The later step for days and at has its own first column, which
    // is missing, so it still runs.
    EXPECT_EQ(columns_of(*db, "account_mail"),
              (std::vector<std::string>{"account", "wants", "address", "set_by", "set_at", "frequency", "days", "at"}));
    auto devices = columns_of(*db, "devices");
    // The same rule holds for devices: refused_version alone marks its step as done, so
    // refused_since stays absent, while the later step still adds support_computer at the end.
    EXPECT_EQ(std::count(devices.begin(), devices.end(), "refused_since"), 0);
    EXPECT_EQ(devices.back(), "support_computer");
    // The name is compared by exact case, although SQLite itself treats column names as equal
    // whatever their case. A table that does not exist gives a plain false, not an error.
    EXPECT_EQ(has_column(*db, "devices", "Refused_Version").value(), false);
    EXPECT_EQ(has_column(*db, "devices", "refused_version").value(), true);
    EXPECT_EQ(has_column(*db, "no_such_table", "x").value(), false);
}

TEST(RegistryOpen, JournalModeFollowsTheShareFlag) {
    TempDir dir;
    // True says that the folder is on a share. WAL needs memory shared between its connections,
    // which SQLite does not support over a network filesystem, so the rollback journal is used
    // there.
    auto reg = open_registry(dir.path(), true);
    ASSERT_TRUE(reg);
    EXPECT_TRUE((*reg)->on_share());
    auto db = db::Database::open(dir / "devices.db");
    EXPECT_EQ(db->query_text("PRAGMA journal_mode").value(), "delete");
}

// A folder that is not there is the database's failure; a file that is there and does not
// read is damaged, said by name, and left byte for byte as it was - never made anew.
TEST(RegistryOpen, FailuresAreDatabaseErrorsAndDamageIsKeptAsItIs) {
    TempDir dir;
    auto missing = open_registry(dir / "no-such-folder", false);
    ASSERT_FALSE(missing);
    // Db, not Damaged: the kind lets a caller tell a folder that cannot be opened from a registry
    // whose content is bad.
    EXPECT_EQ(missing.error().kind(), StoreError::Kind::Db);

    const std::filesystem::path file = dir / "devices.db";
    auto made = open_registry(dir.path(), false);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->enroll_device("alice", "laptop", std::nullopt, std::nullopt));
    (*made)->settle();
    // The registry must be closed before the bytes are read. In WAL mode recent rows can still sit
    // in devices.db-wal, and closing the last connection moves them into the main file, so the
    // copy holds the enrolled computer that the label check below relies on.
    made->reset();
    const std::string whole = read_text(file);
    struct Case {
        std::string name;
        std::string bytes;
        std::string why;
    };
    // The two cases fail at different points: half a file still has a valid header but lacks pages
    // it refers to, while plain text has no SQLite header at all.
    const std::vector<Case> cases = {
        {"cut in half", whole.substr(0, whole.size() / 2), "database disk image is malformed"},
        {"not a database", "this is not a database, just some text that is long enough to look at",
         "file is not a database"},
    };
    for (const Case& c : cases) {
        write_text(file, c.bytes);
        // A log left from an earlier opening could be replayed over the planted bytes and hide the
        // damage. Removing a file that is not there is no error.
        std::filesystem::remove(dir / "devices.db-wal");
        std::filesystem::remove(dir / "devices.db-shm");
        // Both ways in must give the same kind and the same message. The map throws the opened
        // registry away, so that both branches have the same result type.
        for (bool by_the_store : {true, false}) {
            auto opened = by_the_store ? open_registry(dir.path(), false).map([](auto&&) {})
                                       : check_registry(dir.path());
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error().kind(), StoreError::Kind::Damaged) << c.name;
            EXPECT_EQ(opened.error().message(), "the registry " + file.string() + " is damaged: " + c.why) << c.name;
            // Checked after each opening, so the second way in also starts from the untouched
            // bytes. Comparing inside EXPECT_TRUE keeps a mismatch from printing binary data.
            EXPECT_TRUE(read_text(file) == c.bytes) << c.name;
        }
    }

    // A computer's row that does not read as one is found by the check too.
    write_text(file, whole);
    // The whole copy has to pass first; otherwise the failure below could come from the restored
    // file and not from the changed label.
    ASSERT_TRUE(check_registry(dir.path()));
    {
        auto db = db::Database::open(file);
        ASSERT_TRUE(db->exec("UPDATE devices SET label = x'00ff'"));  // a blob stays a blob in a TEXT column
    }
    auto odd = check_registry(dir.path());
    ASSERT_FALSE(odd);
    // Index 2 counts from zero: label is the third column of devices, after device_id and account.
    EXPECT_EQ(odd.error().message(), "the registry " + file.string() +
                                         " is damaged: Invalid column type Blob at index: 2, name: label (wanted text)");
    EXPECT_TRUE(check_registry(dir / "empty-folder"));  // no registry yet: nothing to check
}

// A registry gone from a root whose accounts hold archives is a registry lost, not a store
// never used: said as damaged, by the store and by the check, and nothing made in its place.
// A root with no archive in it gets a new one.
TEST(RegistryOpen, AMissingRegistryIsMadeAnewOnlyWhereNoArchiveIs) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        std::vector<std::string> folders;  // made under the root
        bool empty_file;                   // devices.db there with no bytes
        std::string why;                   // empty: a new registry is made
    };
    // Only a folder inside an account's archives or older snapshots folder counts as an archive;
    // packs or an empty archives folder do not. An empty devices.db is treated like a missing one,
    // apart from the wording. At most three accounts are named, in sorted order: d, a, c and b are
    // told as "a, b, c and 1 more".
    const std::vector<Case> cases = {
        {"a brand-new root", {}, false, ""},
        {"accounts that hold no archive", {"accounts/ann/packs/06", "accounts/ann/archives", "accounts/bob"}, false, ""},
        {"an empty file where no archive is", {"accounts/ann/archives"}, true, ""},
        {"an account with an archive", {"accounts/ann/archives/docs", "accounts/bob/archives"}, false,
         "it is missing, though the root holds archives of ann, whose owners only it records"},
        {"archives in the older snapshots folder", {"accounts/bob/snapshots/docs"}, false,
         "it is missing, though the root holds archives of bob, whose owners only it records"},
        {"an empty file beside archives", {"accounts/ann/archives/docs"}, true,
         "it is empty, though the root holds archives of ann, whose owners only it records"},
        {"many accounts", {"accounts/d/archives/x", "accounts/a/archives/x", "accounts/c/archives/x", "accounts/b/archives/y"},
         false, "it is missing, though the root holds archives of a, b, c and 1 more, whose owners only it records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& f : c.folders) fs::create_directories(dir / f);
        const fs::path file = dir / "devices.db";
        if (c.empty_file) write_text(file, "");
        // The check has to come before the opening: where a new registry is allowed, open_registry
        // makes one, and the check would then look at that file and not at the folder as it was
        // set up.
        auto checked = check_registry(dir.path());
        auto opened = open_registry(dir.path(), false);
        if (c.why.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
            ASSERT_TRUE(opened) << opened.error().message();
            // This matters most for the case with an empty file, which must have been filled and
            // not just left in place.
            EXPECT_GT(fs::file_size(file), 0u);
            continue;
        }
        for (const auto* e : {&checked.error(), &opened.error()}) {
            EXPECT_EQ(e->kind(), StoreError::Kind::Damaged);
            EXPECT_EQ(e->message(), "the registry " + file.string() + " is damaged: " + c.why);
        }
        // The file is there afterwards exactly when the case planted it: a refused opening neither
        // makes one nor removes the empty one.
        EXPECT_EQ(fs::exists(file), c.empty_file) << "nothing made in its place";
        if (c.empty_file) { EXPECT_EQ(fs::file_size(file), 0u); }
        EXPECT_FALSE(fs::exists(dir / "devices.db-wal"));
    }
}

TEST(RegistryOpen, ReopeningEndsOpenGrantsAndKeepsTheLiveOnes) {
    TempDir dir;
    ManualClock clock(1000);
    auto reg = open_registry(dir.path(), false, clock);
    ASSERT_TRUE(reg);
    auto e = (*reg)->enroll_device("alice", "laptop", std::nullopt, std::nullopt);
    auto id = std::get<Enrolled>(*e).device_id;
    ASSERT_TRUE((*reg)->grant_support("alice", id));
    clock.set(2000);
    // Reopening ends each grant still open in the table, as a fresh start would, but this registry
    // object lives on with its grants in memory.
    ASSERT_TRUE((*reg)->reopen());
    auto db = db::Database::open(dir / "devices.db");
    EXPECT_EQ(db->query_text("SELECT ended_why FROM support_access").value(), "the store was stopped");
    // The grant is still live in memory: its uses and its close write into the same row.
    EXPECT_EQ((*reg)->use_support(id), SupportUse::Live);
    EXPECT_TRUE((*reg)->end_support(id, "closed"));
    // The later close overwrites the reason written by the reopening, so the row ends up with the
    // real one.
    EXPECT_EQ(db->query_text("SELECT ended_why FROM support_access").value(), "closed");
}

TEST(StoredNow, WholeSecondsAndZeroBefore1970) {
    EXPECT_EQ(stored_now(ManualClock(59)), "59");
    EXPECT_EQ(stored_now(ManualClock(0)), "0");
    EXPECT_EQ(stored_now(ManualClock(-100)), "0");
    ManualClock clock(10);
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(stored_now(clock), "10");
}

}  // namespace
}  // namespace ostrel::test
