// The databases of the root, carried whole by VACUUM INTO while the store is closed and every
// account held, then checked: sound, and the same number of rows in every table. Then the copy
// is opened as a store beside the running one and each account's chunks compared.

#include "db/db.h"
#include "manage/manage.h"
#include "platform/files.h"
#include "platform/share.h"
#include "registry/registry.h"
#include "relocate/relocate.h"
#include "store/account.h"
#include "store/root.h"
#include "store/totals.h"
#include "text/unicode.h"

namespace ostrel::relocate {

namespace {

// Carries SQLite databases to a new place and then tests that place as a store. `copy_databases`
// handles one listed file: it clears the destination, has SQLite write a fresh copy and compares
// that with the source. `check_copy_opens` looks at the whole place, so the copies must be there
// before it is called. Both return at the first mismatch with a message naming it, and leave the
// copy where it is; a new `copy_databases` call for the same file clears it.
void remove_quietly(const fs::path& p) { (void)platform::remove_name(p); }


}  // namespace

MoveResult<void> copy_databases(const fs::path& root, const fs::path& place, const ListedFile& file) {
    const fs::path source = root / file.path;
    const fs::path destination = place / file.path;
    const std::string database = source.string();
    auto failed = [&](std::string_view verb, const db::DbError& e) {
        return tl::unexpected(MoveError::said(std::string(verb) + " the database " + database + " failed: " + e.message()));
    };
    if (auto made = platform::make_folders(destination.parent_path()); !made)
        return tl::unexpected(MoveError::io("making", destination.parent_path(), made.error()));
    // VACUUM INTO fails if its target exists and is not empty, as an earlier try may have left it.
    // The side files go too, because SQLite could take an old journal or log as belonging to the
    // new database. A name that is not there is no matter.
    for (const char* end : {"", "-wal", "-shm", "-journal"}) remove_quietly(fs::path(destination.native() + end));
    // The path is handed over as SQL text, which SQLite expects to be UTF-8.
    if (!text::is_valid_utf8(destination.native()))
        return tl::unexpected(MoveError::said(destination.string() + " is not a path SQLite can be given"));

    db::Database::OpenOptions options;
    // If something else has the source locked, SQLite keeps trying for up to a minute before it
    // gives an error.
    options.busy_timeout_ms = 60'000;
    options.uri = true;
    auto opened = db::Database::open(source, options);
    if (!opened) return failed("opening", opened.error());
    db::Database& from = *opened;
    {
        // SQLite writes the copy from one consistent view, including committed changes still in
        // the write-ahead log, which a plain copy of the main file would miss.
        auto vacuum = from.prepare("VACUUM INTO ?1");
        if (!vacuum) return failed("carrying", vacuum.error());
        vacuum->bind(1, destination.native());
        if (auto ran = vacuum->run(); !ran) return failed("carrying", ran.error());
    }
    // Flushed now: the old copy may be removed soon after the switch.
    if (auto synced = platform::sync_path(destination); !synced)
        return tl::unexpected(MoveError::io("writing", destination, synced.error()));

    // Without `create = false` a missing copy could be made anew as an empty database, and that
    // would pass the soundness check. Read-only keeps the checks from changing what they check.
    auto copied = db::Database::open(destination, db::Database::OpenOptions{.create = false, .read_only = true});
    if (!copied) return failed("opening the copy of", copied.error());
    db::Database& to = *copied;
    auto check = to.query_text("PRAGMA quick_check");
    if (!check) return failed("checking the copy of", check.error());
    // SQLite answers 'ok' when it finds nothing wrong. No answer at all becomes empty text and
    // fails as well.
    const std::string answer = check->value_or("");
    if (answer != "ok")
        return tl::unexpected(MoveError::said("the copy of the database " + database + " is not sound: " + answer));

    std::vector<std::string> tables;
    {
        // The names come from the source, so a table missing from the copy shows up as a failed
        // count. SQLite's own tables are left out.
        auto listed = from.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
        if (!listed) return failed("reading", listed.error());
        for (;;) {
            auto row = listed->step();
            if (!row) return failed("reading", row.error());
            if (!*row) break;
            tables.push_back(listed->text(0));
        }
    }
    for (const auto& table : tables) {
        // Quoted because a table's name may hold spaces or be an SQL keyword.
        const std::string count = "SELECT COUNT(*) FROM " + db::quoted_identifier(table);
        auto theirs = from.query_int(count);
        if (!theirs) return failed("counting", theirs.error());
        auto ours = to.query_int(count);
        if (!ours) return failed("counting the copy of", ours.error());
        // Only the numbers are compared, not the rows: 12 against 11 fails, 12 against 12 passes
        // whatever the rows hold.
        if (theirs->value_or(0) != ours->value_or(0)) {
            return tl::unexpected(MoveError::said("the copy of the database " + database + " has " +
                                                  std::to_string(ours->value_or(0)) + " rows in " + table +
                                                  " where the original has " + std::to_string(theirs->value_or(0))));
        }
    }
    return {};
}

// Opens the copy with the store's own functions, which asks more of it than a sound file: the
// root, the registry and the accounts must all be accepted.
MoveResult<void> check_copy_opens(const fs::path& root, const fs::path& place) {
    auto would_not_open = [](std::string_view what, const std::string& error) {
        return tl::unexpected(
            MoveError::said("the copy would not open as a store - " + std::string(what) + ": " + error));
    };
    const bool on_share = platform::is_on_network_share(place.string());
    auto copy = open_root(place, on_share);
    if (!copy) return would_not_open("the root", copy.error().message());
    // A failure here concerns the original, so the message does not blame the copy.
    auto running = open_root_probing(root);
    if (!running) {
        return tl::unexpected(
            MoveError::said("the root could not be opened beside the store: " + running.error().message()));
    }
    {
        // Opened only to see that it can be; the block closes it before the accounts are compared.
        auto registry = open_registry(place, on_share);
        if (!registry) return would_not_open("the registry of computers", registry.error().message());
    }
    // The list is taken from the original, so an account the copy lacks is still asked for.
    for (const auto& dir : manage::account_dirs(root)) {
        const std::string& account = dir.folder;
        auto theirs = running->open_account(account);
        // An account the original cannot open gives no totals to compare with, so it is passed
        // over and does not fail the check.
        if (!theirs) continue;
        auto ours = copy->open_account(account);
        if (!ours) return would_not_open("the account " + account, ours.error().message());
        auto counted = count_chunks(**theirs);
        if (!counted) {
            return tl::unexpected(
                MoveError::said("the account " + account + " could not be counted: " + counted.error().message()));
        }
        auto ours_counted = count_chunks(**ours);
        if (!ours_counted) return would_not_open("the account " + account, ours_counted.error().message());
        // Both totals must agree: 3 chunks of 900 bytes in all against 3 chunks of 850 fails,
        // though the number of chunks is the same.
        if (counted->chunks != ours_counted->chunks || counted->bytes != ours_counted->bytes) {
            return tl::unexpected(MoveError::said(
                "the copy of the account " + account + " holds " + std::to_string(ours_counted->chunks) + " chunks, " +
                std::to_string(ours_counted->bytes) + " bytes, where the original holds " +
                std::to_string(counted->chunks) + " chunks, " + std::to_string(counted->bytes) + " bytes"));
        }
    }
    return {};
}

}  // namespace ostrel::relocate
