// Whether devices.db reads: SQLite's quick check, then every computer and every archive owner
// read as the store reads them. A registry that does not read is told as damaged by name and
// left as it is; nothing new is ever made in its place. Nor is one made where it has gone from
// a root that holds archives: only it says who owns them and who may write.

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "registry/conn.h"
#include "registry/registry.h"

namespace ostrel {

namespace {

// SQLite's quick check lists at most this many faults; a few say enough.
constexpr int kFaultsTold = 3;

db::DbError damage(std::string why) {
    db::DbError e;
    e.code = SQLITE_CORRUPT;
    e.extended_code = SQLITE_CORRUPT;
    e.text = std::move(why);
    return e;
}

// Every row of a query read whole; the first that does not read is its error.
db::DbResult<void> read_every_row(db::Database& db, std::string_view sql, void (*read)(RowReader&)) {
    auto st = db.prepare(sql);
    if (!st) return tl::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return {};
        RowReader r(*st);
        read(r);
        if (!r.ok()) return tl::unexpected(damage(r.error().text));
    }
}

db::DbError disk_trouble(std::string what) {
    db::DbError e = db::disk_error();
    e.text = std::move(what);
    return e;
}

bool is_folder_like(platform::FileKind kind) {
    return kind == platform::FileKind::folder || kind == platform::FileKind::link;
}

// The account folders whose archives folder (or the older snapshots folder) holds an archive.
db::DbResult<std::vector<std::string>> accounts_with_archives(const std::filesystem::path& root) {
    std::vector<std::string> holders;
    const std::filesystem::path accounts = root / "accounts";
    auto names = platform::list_folder(accounts);
    if (!names) {
        if (names.error() == std::errc::no_such_file_or_directory) return holders;
        return tl::unexpected(disk_trouble(fmt::format("{} would not list ({})", accounts.string(),
                                                       names.error().message())));
    }
    for (const platform::FolderEntry& account : *names) {
        if (!is_folder_like(account.kind)) continue;
        for (const char* sets : {"archives", "snapshots"}) {
            const std::filesystem::path folder = accounts / account.name / sets;
            auto listed = platform::list_folder(folder);
            if (!listed) {
                if (listed.error() == std::errc::no_such_file_or_directory ||
                    listed.error() == std::errc::not_a_directory)
                    continue;
                return tl::unexpected(disk_trouble(fmt::format("{} would not list ({})", folder.string(),
                                                               listed.error().message())));
            }
            if (std::any_of(listed->begin(), listed->end(),
                            [](const platform::FolderEntry& e) { return is_folder_like(e.kind); })) {
                holders.push_back(account.name);
                break;
            }
        }
    }
    std::sort(holders.begin(), holders.end());
    return holders;
}

std::string names_words(const std::vector<std::string>& names) {
    constexpr std::size_t kNamed = 3;
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
        if (i > 0) out += (i + 1 == names.size() ? " and " : ", ");
        out += names[i];
    }
    if (names.size() > kNamed) out += fmt::format(" and {} more", names.size() - kNamed);
    return out;
}

void read_owner_row(RowReader& r) {
    (void)r.text(0);
    (void)r.text(1);
    (void)r.text(2);
}

}  // namespace

db::DbResult<bool> registry_in_place(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "devices.db";
    auto size = platform::file_size(file);
    if (size && *size > 0) return true;
    if (!size && size.error() != std::errc::no_such_file_or_directory)
        return tl::unexpected(disk_trouble(fmt::format("{} could not be looked at ({})", file.string(),
                                                       size.error().message())));
    // Not there, or empty: a store never used, or one that has lost its registry.
    auto holders = accounts_with_archives(folder);
    if (!holders) return tl::unexpected(holders.error());
    if (holders->empty()) return false;
    return tl::unexpected(damage(fmt::format("it is {}, though the root holds archives of {}, whose owners only it "
                                             "records",
                                             size ? "empty" : "missing", names_words(*holders))));
}

db::DbResult<void> quick_check(db::Database& db) {
    auto st = db.prepare(fmt::format("PRAGMA quick_check({})", kFaultsTold));
    if (!st) return tl::unexpected(st.error());
    std::string faults;
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        std::string line = st->type(0) == db::Statement::Type::Text ? st->text(0) : std::string("no answer");
        if (line == "ok") continue;
        // A page the check could not read tells nothing of the file.
        if (db::names_a_failed_read(line)) return tl::unexpected(db::disk_error());
        if (!faults.empty()) faults += "; ";
        faults += line;
    }
    if (faults.empty()) return {};
    return tl::unexpected(damage(std::move(faults)));
}

StoreError registry_error(const std::filesystem::path& folder, db::DbError e) {
    if (!e.damaged()) return StoreError::db(std::move(e));
    return StoreError::damaged(
        fmt::format("the registry {} is damaged: {}", (folder / "devices.db").string(), e.text));
}

StoreResult<void> check_registry(const std::filesystem::path& root) {
    const std::filesystem::path file = root / "devices.db";
    // A store no computer has reached yet has nothing to check.
    auto there = registry_in_place(root);
    if (!there) return store_fail(registry_error(root, std::move(there.error())));
    if (!*there) return {};
    auto opened = db::Database::open(file, db::Database::OpenOptions{.create = false, .read_only = true,
                                                                     .busy_timeout_ms = 5000});
    if (!opened) return store_fail(registry_error(root, std::move(opened.error())));
    db::Database& db = *opened;
    auto checked = quick_check(db)
                       .and_then([&] { return read_every_row(db, std::string(kDeviceColumns) + " FROM devices",
                                                             [](RowReader& r) { (void)read_device_row(r); }); })
                       .and_then([&] {
                           return read_every_row(db, "SELECT account, set_id, device_id FROM set_ownership",
                                                 read_owner_row);
                       });
    if (!checked) return store_fail(registry_error(root, std::move(checked.error())));
    return {};
}

std::string registry_problem_words(const std::filesystem::path& root, const StoreError& e) {
    if (e.kind() == StoreError::Kind::Damaged) return e.message();
    return fmt::format("the registry {} could not be read: {}", (root / "devices.db").string(), e.message());
}

}  // namespace ostrel
