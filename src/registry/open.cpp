#include <sqlite3.h>

#include "platform/files.h"
#include "platform/share.h"
#include "registry/conn.h"
#include "registry/registry.h"

namespace ostrel {

namespace {

constexpr std::string_view kCreateFirst[] = {
    "CREATE TABLE IF NOT EXISTS devices (device_id TEXT PRIMARY KEY, account TEXT NOT NULL, "
    "label TEXT NOT NULL, enrolled TEXT NOT NULL, last_seen TEXT, credential_hash TEXT NOT NULL UNIQUE, "
    "superseded_by TEXT, superseded_at TEXT)",
    "CREATE TABLE IF NOT EXISTS set_ownership (account TEXT NOT NULL, set_id TEXT NOT NULL, "
    "device_id TEXT NOT NULL, PRIMARY KEY (account, set_id))",
    "CREATE TABLE IF NOT EXISTS support_access (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
    "device_id TEXT NOT NULL, label TEXT NOT NULL, kind TEXT NOT NULL, began TEXT NOT NULL, last_used TEXT, "
    "ended TEXT, ended_why TEXT, reads INTEGER NOT NULL DEFAULT 0, detail TEXT)",
    "CREATE TABLE IF NOT EXISTS restore_requests (id TEXT PRIMARY KEY, account TEXT NOT NULL, "
    "from_device TEXT NOT NULL, from_label TEXT NOT NULL, to_device TEXT NOT NULL, to_label TEXT NOT NULL, "
    "created TEXT NOT NULL, sealed TEXT NOT NULL, state TEXT NOT NULL, taken TEXT, finished TEXT, "
    "files INTEGER, failed INTEGER, result TEXT)",
    "CREATE TABLE IF NOT EXISTS daily (day TEXT PRIMARY KEY, written TEXT NOT NULL, accounts INTEGER NOT NULL, "
    "computers INTEGER NOT NULL, archives INTEGER NOT NULL, runs INTEGER NOT NULL, chunks INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL, free_bytes INTEGER)",
    "CREATE TABLE IF NOT EXISTS restores (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
    "device_id TEXT NOT NULL, label TEXT NOT NULL, began TEXT NOT NULL, ended TEXT NOT NULL, "
    "chunks INTEGER NOT NULL, bytes INTEGER NOT NULL, set_id TEXT, under_support INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS account_mail (account TEXT PRIMARY KEY, wants INTEGER NOT NULL, "
    "address TEXT NOT NULL, set_by TEXT NOT NULL, set_at TEXT NOT NULL)",
};

constexpr std::string_view kCreateLater[] = {
    "CREATE TABLE IF NOT EXISTS device_update (device_id TEXT PRIMARY KEY, version TEXT NOT NULL, "
    "file TEXT NOT NULL, asked_by TEXT NOT NULL, asked_at TEXT NOT NULL, state TEXT NOT NULL, "
    "said TEXT NOT NULL DEFAULT '', changed_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS device_mail (device_id TEXT PRIMARY KEY, mode TEXT NOT NULL, "
    "address TEXT NOT NULL, set_at TEXT NOT NULL)",
};

// One migration: when the table lacks the column, its statements run in order. A row is
// tested by its first column only, so a row left half done by a failure is passed over later.
struct Migration {
    std::string_view table;
    std::string_view column;
    std::initializer_list<std::string_view> statements;
};

const Migration kMailMigrations[] = {
    {"account_mail",
     "frequency",
     {"ALTER TABLE account_mail ADD COLUMN frequency TEXT",
      "ALTER TABLE account_mail ADD COLUMN cc TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE account_mail ADD COLUMN last_letter_at TEXT"}},
    {"account_mail",
     "days",
     {"ALTER TABLE account_mail ADD COLUMN days TEXT", "ALTER TABLE account_mail ADD COLUMN at TEXT"}},
};

const Migration kLaterMigrations[] = {
    {"devices", "revoked_at", {"ALTER TABLE devices ADD COLUMN revoked_at TEXT"}},
    {"devices", "revoked_by", {"ALTER TABLE devices ADD COLUMN revoked_by TEXT"}},
    {"devices", "version", {"ALTER TABLE devices ADD COLUMN version TEXT"}},
    {"devices",
     "refused_version",
     {"ALTER TABLE devices ADD COLUMN refused_version TEXT", "ALTER TABLE devices ADD COLUMN refused_since TEXT",
      "ALTER TABLE devices ADD COLUMN refused_at TEXT"}},
    {"devices",
     "computer_group",
     {"ALTER TABLE devices ADD COLUMN computer_group TEXT",
      "ALTER TABLE devices ADD COLUMN support_computer INTEGER NOT NULL DEFAULT 0"}},
    {"daily",
     "bytes_in",
     {"ALTER TABLE daily ADD COLUMN bytes_in INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE daily ADD COLUMN bytes_out INTEGER NOT NULL DEFAULT 0"}},
};

db::DbResult<void> migrate(db::Database& db, const Migration& m) {
    auto has = has_column(db, m.table, m.column);
    if (!has) return tl::unexpected(has.error());
    if (*has) return {};
    for (std::string_view sql : m.statements) {
        auto r = db.exec(sql);
        if (!r) return r;
    }
    return {};
}


}  // namespace

std::string stored_now(const Clock& clock) {
    std::int64_t now = clock.seconds_since_1970();
    return std::to_string(now < 0 ? 0 : now);
}

db::DbResult<bool> has_column(db::Database& db, std::string_view table, std::string_view column) {
    auto st = db.prepare("PRAGMA table_info(" + db::quoted_identifier(table) + ")");
    if (!st) return tl::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return false;
        if (st->type(1) == db::Statement::Type::Text && st->text_view(1) == column) return true;
    }
}

db::DbResult<db::Database> open_devices_db(const std::filesystem::path& folder, bool on_share, const Clock& clock) {
    // A file already there is checked before anything is written into it, so a damaged one
    // is found and kept as it is, never taken for a new one; nor is one made where archives
    // are that it alone knows the owners of.
    auto in_place = registry_in_place(folder);
    if (!in_place) return tl::unexpected(std::move(in_place.error()));
    const bool there = *in_place;
    // A full disk never keeps the computers from being known.
    db::Database::OpenOptions options{.create = true, .read_only = false, .busy_timeout_ms = 5000, .alone_when_full = !on_share};
    // Run again on each connection made after an error.
    options.setup = [on_share, there](db::Database& db) -> db::DbResult<void> {
        if (there)
            if (auto whole = quick_check(db); !whole) return whole;
        return db::set_journal(db, on_share);
    };
    auto opened = db::Database::open(folder / "devices.db", options);
    if (!opened) return opened;
    db::Database& db = *opened;
    auto run = [&](std::string_view sql) { return db.exec(sql); };
    for (std::string_view sql : kCreateFirst)
        if (auto r = run(sql); !r) return tl::unexpected(r.error());
    for (const Migration& m : kMailMigrations)
        if (auto r = migrate(db, m); !r) return tl::unexpected(r.error());
    for (std::string_view sql : kCreateLater)
        if (auto r = run(sql); !r) return tl::unexpected(r.error());
    // No grant outlives the store that made it: whoever opens the file ends the open ones.
    {
        auto st = db.prepare(
            "UPDATE support_access SET ended = ?1, ended_why = 'the store was stopped' "
            "WHERE kind = 'granted' AND ended IS NULL");
        if (!st) return tl::unexpected(st.error());
        st->bind(1, stored_now(clock));
        // On a disk with no room they are ended at the next start that has it, and lapse
        // unused meanwhile: the computers are still known, and restores go on.
        if (auto r = st->run(); !r && !db.short_of_room(r.error())) return tl::unexpected(r.error());
        else if (!r) db.keep_for_now();
    }
    for (const Migration& m : kLaterMigrations)
        if (auto r = migrate(db, m); !r) return tl::unexpected(r.error());
    return opened;
}

db::DbResult<StmtUse> Registry::Conn::stmt(std::string_view sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) {
        auto st = db.prepare(sql);
        if (!st) return tl::unexpected(st.error());
        it = cache.emplace(std::string(sql), std::move(*st)).first;
    }
    return StmtUse(&it->second);
}

void RowReader::mismatch(int col, std::string_view wanted) {
    if (error_) return;
    static constexpr const char* kNames[] = {"Integer", "Real", "Text", "Blob", "Null"};
    db::DbError e;
    e.code = SQLITE_MISMATCH;
    e.extended_code = SQLITE_MISMATCH;
    e.text = std::string("Invalid column type ") + kNames[static_cast<int>(s_.type(col))] + " at index: " +
             std::to_string(col) + ", name: " + s_.column_name(col) + " (wanted " + std::string(wanted) + ")";
    error_ = std::move(e);
}

std::string RowReader::text(int col) {
    if (s_.type(col) != db::Statement::Type::Text) {
        mismatch(col, "text");
        return {};
    }
    return s_.text(col);
}

std::optional<std::string> RowReader::opt_text(int col) {
    if (s_.type(col) == db::Statement::Type::Null) return std::nullopt;
    return text(col);
}

std::int64_t RowReader::int64(int col) {
    if (s_.type(col) != db::Statement::Type::Integer) {
        mismatch(col, "integer");
        return 0;
    }
    return s_.int64(col);
}

std::optional<std::int64_t> RowReader::opt_int64(int col) {
    if (s_.type(col) == db::Statement::Type::Null) return std::nullopt;
    return int64(col);
}

DeviceRow read_device_row(RowReader& r, int first) {
    DeviceRow row;
    row.device_id = r.text(first + 0);
    row.account = r.text(first + 1);
    row.label = r.text(first + 2);
    row.enrolled = r.text(first + 3);
    row.last_seen = r.opt_text(first + 4);
    row.superseded_by = r.opt_text(first + 5);
    row.superseded_at = r.opt_text(first + 6);
    row.revoked_at = r.opt_text(first + 7);
    row.revoked_by = r.opt_text(first + 8);
    row.version = r.opt_text(first + 9);
    row.refused_version = r.opt_text(first + 10);
    row.refused_since = r.opt_text(first + 11);
    row.refused_at = r.opt_text(first + 12);
    row.computer_group = r.opt_text(first + 13);
    row.support_computer = r.flag(first + 14);
    return row;
}

Registry::Registry(std::filesystem::path folder, bool on_share, const Clock& clock, std::unique_ptr<Conn> conn)
    : folder_(std::move(folder)),
      on_share_(on_share),
      clock_(&clock),
      db_("registry lock", std::move(conn)),
      readers_("registry readers lock"),
      support_("support lock"),
      support_idle_("support lock", std::chrono::seconds(1800)),
      request_life_("request lock", std::chrono::seconds(604800)) {
    own_counted_ = 0;
    ++readers_.lock()->open[0];
}

Registry::~Registry() {
    // The idle readers tell the count as they close: closed before the count goes.
    std::vector<std::unique_ptr<Conn>> idle;
    idle.swap(readers_.lock()->idle);
}

std::string Registry::now_text() const { return stored_now(*clock_); }

StoreResult<std::unique_ptr<Registry>> open_registry(const std::filesystem::path& folder, bool on_share,
                                                     const Clock& clock) {
    auto db = open_devices_db(folder, on_share, clock);
    if (!db) return store_fail(registry_error(folder, std::move(db.error())));
    auto conn = std::make_unique<Registry::Conn>();
    conn->db = std::move(*db);
    return std::unique_ptr<Registry>(new Registry(folder, on_share, clock, std::move(conn)));
}

StoreResult<std::unique_ptr<Registry>> open_registry_for_root(const std::filesystem::path& root,
                                                              const Clock& clock) {
    return open_registry(root, platform::is_on_network_share(root.native()), clock);
}

StoreResult<void> Registry::reopen() {
    // Opened before the lock is taken, so requests wait only for the swap.
    auto db = open_devices_db(folder_, on_share_, *clock_);
    if (!db) return store_fail(registry_error(folder_, std::move(db.error())));
    auto conn = std::make_unique<Conn>();
    conn->db = std::move(*db);
    auto held = db_.lock();
    std::swap(*held, conn);
    conn.reset();
    if (own_counted_) closed(*own_counted_);
    const std::uint64_t generation = drop_readers();
    (*held)->generation = generation;
    own_counted_ = generation;
    ++readers_.lock()->open[generation];
    return {};
}

void Registry::settle() {
    // The journal changes only while no other connection has the file open.
    auto held = db_.lock();
    const std::uint64_t generation = drop_readers();
    if (*held && own_counted_) {
        closed(*own_counted_);
        own_counted_ = generation;
        ++readers_.lock()->open[generation];
        (*held)->generation = generation;
        (void)(*held)->db.exec("PRAGMA journal_mode = DELETE");
    }
}

bool Registry::may_open(std::uint64_t generation) {
    auto readers = readers_.lock();
    if (!readers->open.empty() && readers->open.begin()->first < generation) return false;
    ++readers->open[generation];
    return true;
}

void Registry::closed(std::uint64_t generation) {
    auto readers = readers_.lock();
    if (auto it = readers->open.find(generation); it != readers->open.end() && --it->second == 0)
        readers->open.erase(it);
}

void Registry::refresh(Conn& own) {
    std::uint64_t generation = readers_.lock()->generation;
    if (own.db.failed() && own.generation == generation) generation = drop_readers();
    if (own_counted_ == generation) return;
    // Nothing runs on it until it is a connection of this generation: neither on the old one,
    // whose log may be gone, nor on a new one while old ones are open.
    own.db.hold_shut(true);
    if (own_counted_) {
        if (!own.close_for_reopen()) return;  // its log not yet folded in: tried at its next use
        closed(*own_counted_);
        own_counted_.reset();
    }
    if (!may_open(generation)) return;
    own_counted_ = generation;
    own.generation = generation;
    own.db.hold_shut(false);
}

Guarded<std::unique_ptr<Registry::Conn>>::Access Registry::own_conn() {
    auto held = db_.lock();
    if (*held) refresh(**held);
    return held;
}

// Enough idle readers for every thread of the blocking pool (64) to look at once; more are
// closed when handed back.
constexpr std::size_t kIdleReaders = 64;

std::pair<std::unique_ptr<Registry::Conn>, std::uint64_t> Registry::borrow_reader() {
    std::uint64_t generation = 0;
    {
        auto readers = readers_.lock();
        generation = readers->generation;
        if (!readers->idle.empty()) {
            auto reader = std::move(readers->idle.back());
            readers->idle.pop_back();
            return {std::move(reader), generation};
        }
    }
    // A new connection after a renewal: the registry's own one goes first, if nobody is using
    // it (one in use is renewed at its next use). While any of an older generation is open, none
    // is made.
    if (auto own = db_.try_lock(); own && **own) {
        refresh(***own);
        generation = readers_.lock()->generation;
    }
    if (!may_open(generation)) return {nullptr, generation};
    std::shared_ptr<void> mark(nullptr, [this, generation](void*) { closed(generation); });
    db::Database::OpenOptions options{.create = false};
    // Read through SQLite's calls, not a map of the file, as the index readers are.
    options.setup = [](db::Database& db) -> db::DbResult<void> {
        if (auto r = db::no_checkpoint_on_close(db); !r) return r;
        return db.exec("PRAGMA query_only = 1");
    };
    auto opened = db::Database::open(folder_ / "devices.db", options);
    if (!opened) return {nullptr, generation};
    auto reader = std::make_unique<Conn>();
    reader->closed_mark = std::move(mark);
    reader->db = std::move(*opened);
    reader->generation = generation;
    return {std::move(reader), generation};
}

void Registry::give_back(std::unique_ptr<Conn> reader, std::uint64_t generation) {
    if (reader->db.failed()) {
        if (readers_.lock()->generation == generation) drop_readers();
        return;
    }
    auto readers = readers_.lock();
    if (readers->generation == generation && readers->idle.size() < kIdleReaders)
        readers->idle.push_back(std::move(reader));
}

std::uint64_t Registry::drop_readers() {
    std::vector<std::unique_ptr<Conn>> idle;
    auto readers = readers_.lock();
    idle.swap(readers->idle);
    return ++readers->generation;
    // The idle ones close after the "registry readers lock" is let go (declared first).
}

}  // namespace ostrel
