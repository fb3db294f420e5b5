#include "db/db.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/io_thread.h"
#include "platform/files.h"

namespace ostrel::db {

namespace {
DbError error_of(sqlite3* db, int rc) {
    DbError e;
    e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    e.code = rc & 0xff;
    if (db != nullptr && sqlite3_errcode(db) == rc) {
        e.text = sqlite3_errmsg(db);
    } else {
        e.text = sqlite3_errstr(rc);
        e.extended_code = rc;
    }
    return e;
}
// What a quick check of a file, made on a connection of its own, finds.
enum class Found { Whole, Faulty, Unknown };
struct Finding {
    Found found = Found::Unknown;
    std::string faults;  // when Faulty, its lines
};

Finding quick_check_alone(const char* file) {
    sqlite3* fresh = nullptr;
    Finding out;
    bool read_failed = false;
    int rc = sqlite3_open_v2(file, &fresh, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(fresh, 5000);
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(fresh, "PRAGMA quick_check", -1, &st, nullptr);
        while (rc == SQLITE_OK || rc == SQLITE_ROW) {
            rc = sqlite3_step(st);
            if (rc != SQLITE_ROW) break;
            auto t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            std::string_view line = t != nullptr ? t : "";
            if (line == "ok") continue;
            if (names_a_failed_read(line)) read_failed = true;
            if (!out.faults.empty()) out.faults += '\n';
            out.faults += line;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(fresh);
    if (rc == SQLITE_DONE && !read_failed) out.found = out.faults.empty() ? Found::Whole : Found::Faulty;
    // A check that could not read the file to its end tells nothing: but for a file that is
    // not a database (or is one garbled at its first page), what it met is the disk's.
    else if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) out.found = Found::Faulty;
    return out;
}

// A file read as damaged is checked on a connection of its own before it is told so: a read the
// disk garbled once, or a page cached from one, reads as malformed though the file is whole.
// Only damage found by two checks alike, neither meeting an error of the disk, is told as
// damage; anything else the check meets, or a check that cannot be made, is the disk's
// failure, to be tried again.
DbError checked(sqlite3* db, DbError e) {
    if (!e.damaged() || db == nullptr) return e;
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return e;
    const Finding first = quick_check_alone(file);
    if (first.found != Found::Faulty) return disk_error();
    const Finding again = quick_check_alone(file);
    if (again.found != Found::Faulty || again.faults != first.faults) return disk_error();
    return e;
}
}  // namespace

namespace {

// SQLite maps each database's shared index (its `-shm`) into memory and writes it through the
// map. It gives the file its size by writing one byte at the end of each 4 KiB, which on a file
// system of smaller blocks leaves the rest of each 4 KiB a hole: the blocks are found when the
// map is first written there, and on a full disk the system answers that by stopping the
// process (SIGBUS). Every block of a range is allocated before it is mapped for writing, so a
// full disk is SQLite's error to answer (SQLITE_IOERR_SHMMAP), never a signal.
//
// SQLite keeps the system's error of a failed map or size of the shared index only as `errno`
// stood when the statement gave up, which the calls undoing it may have changed since: the
// error of the last such call on this thread is kept here (0 when it went well).
thread_local int shared_index_error = 0;

void* map_with_blocks(void* at, size_t length, int protection, int flags, int fd, off_t offset) {
    if ((protection & PROT_WRITE) != 0 && (flags & MAP_SHARED) != 0 && fd >= 0) {
        auto given = platform::allocate_blocks(fd, static_cast<std::uint64_t>(offset), length);
        if (!given && given.error() != std::errc::operation_not_supported) {
            errno = shared_index_error = given.error().value();
            return MAP_FAILED;
        }
    }
    void* mapped = ::mmap(at, length, protection, flags, fd, offset);
    shared_index_error = mapped == MAP_FAILED ? errno : 0;
    return mapped;
}

// SQLite sizes the shared index (and writes every file) through this call.
ssize_t write_noting_error(int fd, const void* bytes, size_t length, off64_t offset) {
    const ssize_t written = ::pwrite64(fd, bytes, length, offset);
    shared_index_error = written < 0 ? errno : 0;
    return written;
}

bool maps_with_blocks() {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr || unix_vfs->xSetSystemCall == nullptr) return false;
    if (unix_vfs->xGetSystemCall(unix_vfs, "pwrite64") != nullptr)
        (void)unix_vfs->xSetSystemCall(unix_vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&write_noting_error));
    return unix_vfs->xSetSystemCall(unix_vfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(&map_with_blocks)) ==
           SQLITE_OK;
}

// Whether a failure of `rc` on `db` is a disk without room: SQLite's own, or an I/O error whose
// system error says so (the shared index could not be made as large as it must be).
bool wants_room(sqlite3* db, int rc) {
    if ((rc & 0xff) == SQLITE_FULL) return true;
    if ((rc & 0xff) != SQLITE_IOERR) return false;
    const int e = rc == SQLITE_IOERR_SHMMAP || rc == SQLITE_IOERR_SHMSIZE ? shared_index_error
                                                                          : sqlite3_system_errno(db);
    return e == ENOSPC || e == EDQUOT;
}

// Whether a failure of `rc` on `db` is the shared index that could not be made as large as it
// must be for want of room.
bool shared_index_wants_room(sqlite3* db, int rc) {
    return (rc == SQLITE_IOERR_SHMMAP || rc == SQLITE_IOERR_SHMSIZE) && wants_room(db, rc);
}

// How long a connection holds its file alone before the usual one is tried again.
constexpr std::chrono::seconds kAloneFor{30};

// The files held alone by a connection of this process, and those whose shared index a
// connection that may not hold them alone found no room for: no other such connection is
// tried meanwhile, since it would wait out its busy time, or fail the same way, for nothing;
// its look-ups go to the one that may. A file short of room is so until that one has made the
// index, or for a while.
struct HeldAlone {
    std::mutex lock;  // "held alone lock"
    std::multiset<std::string> files;
    std::map<std::string, std::chrono::steady_clock::time_point> short_of_room;  // until when
};
HeldAlone& held_alone() {
    static HeldAlone held;
    return held;
}
bool others_wait(const std::filesystem::path& path) {
    auto& h = held_alone();
    std::lock_guard held(h.lock);
    if (h.files.count(path.native()) > 0) return true;
    auto it = h.short_of_room.find(path.native());
    if (it == h.short_of_room.end()) return false;
    if (std::chrono::steady_clock::now() < it->second) return true;
    h.short_of_room.erase(it);
    return false;
}
void note_room(const std::filesystem::path& path, bool short_of_it) {
    auto& h = held_alone();
    std::lock_guard held(h.lock);
    if (short_of_it)
        h.short_of_room[path.native()] = std::chrono::steady_clock::now() + kAloneFor;
    else
        h.short_of_room.erase(path.native());
}
std::shared_ptr<void> hold_alone(const std::filesystem::path& path) {
    auto& h = held_alone();
    {
        std::lock_guard held(h.lock);
        h.files.insert(path.native());
    }
    return std::shared_ptr<void>(nullptr, [name = path.native()](void*) {
        auto& h = held_alone();
        std::lock_guard held(h.lock);
        if (auto it = h.files.find(name); it != h.files.end()) h.files.erase(it);
    });
}

}  // namespace

bool names_a_failed_read(std::string_view line) {
    return line.find("error code=") != std::string_view::npos ||
           line.find("failed to get page") != std::string_view::npos ||
           line.find("unable to get") != std::string_view::npos;
}

Database::LogId Database::log_id(const std::filesystem::path& path) {
    if (path.empty()) return {};
    // None (zeros) when it is not there or cannot be looked at.
    auto st = platform::status(path.native() + "-wal");
    if (!st) return {};
    return {st->device, st->inode};
}

bool Database::log_in_place() const { return wal_.ino == 0 || log_id(path_) == wal_; }

DbError disk_error() {
    DbError disk;
    disk.code = SQLITE_IOERR;
    disk.extended_code = SQLITE_IOERR;
    disk.text = sqlite3_errstr(SQLITE_IOERR);
    return disk;
}

bool DbError::busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
bool DbError::full() const { return code == SQLITE_FULL; }
bool DbError::damaged() const { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }
bool DbError::calls_for_new_connection() const {
    switch (code) {
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_BUSY:
        case SQLITE_PROTOCOL:  // a lock of the shared index that could not be taken
        case SQLITE_READONLY:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return true;
        default: return false;
    }
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = std::exchange(o.stmt_, nullptr);
        failed_ = std::move(o.failed_);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t v) {
    sqlite3_bind_int64(stmt_, index, v);
    return *this;
}
Statement& Statement::bind(int index, double v) {
    sqlite3_bind_double(stmt_, index, v);
    return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
    // SQLite binds NULL for a null pointer; an empty view (also a default one) is empty text.
    sqlite3_bind_text64(stmt_, index, v.data() != nullptr ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
Statement& Statement::bind_unowned(int index, std::string_view v) {
    sqlite3_bind_text64(stmt_, index, v.data() != nullptr ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}
Statement& Statement::bind_blob(int index, std::string_view v) {
    sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
    return *this;
}
Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

DbResult<bool> Statement::step() {
    OSTREL_ASSERT_NOT_IO_THREAD("an SQLite statement");
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    DbError e = checked(db_, error_of(db_, rc));
    sqlite3_reset(stmt_);
    if (failed_ && e.calls_for_new_connection()) failed_->store(true);
    return tl::unexpected(std::move(e));
}

DbResult<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return tl::unexpected(r.error());
        if (!*r) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Statement::Type Statement::type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return Type::Integer;
        case SQLITE_FLOAT: return Type::Float;
        case SQLITE_TEXT: return Type::Text;
        case SQLITE_BLOB: return Type::Blob;
        default: return Type::Null;
    }
}

std::string Statement::column_name(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return name != nullptr ? name : "";
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string_view Statement::text_view(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::string Statement::text(int col) const { return std::string(text_view(col)); }
std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}
std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
        path_ = std::move(o.path_);
        options_ = std::move(o.options_);
        failed_ = std::move(o.failed_);
        wal_ = o.wal_;
        shut_ = o.shut_;
        alone_ = std::move(o.alone_);
        renew_at_ = o.renew_at_;
        found_no_room_ = o.found_no_room_;
    }
    return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Database::Database(sqlite3* db, std::filesystem::path path, OpenOptions options)
    : db_(db),
      path_(std::move(path)),
      options_(std::move(options)),
      failed_(std::make_shared<std::atomic<bool>>(false)) {}

DbResult<sqlite3*> Database::connect(const std::filesystem::path& path, const OpenOptions& options,
                                     std::shared_ptr<void>* alone) {
    OSTREL_ASSERT_NOT_IO_THREAD("opening an SQLite database");
    // SQLite's count of the memory it holds takes one lock of the whole process for every
    // allocation, which many readers at once queue on; nothing here asks for the count. It can
    // only be turned off before SQLite starts: where something started it first, it stays on.
    static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)uncounted;
    static const bool mapped = maps_with_blocks();
    (void)mapped;
    if (!options.alone_when_full && !path.empty() && others_wait(path)) return tl::unexpected(disk_error());
    int flags = SQLITE_OPEN_NOMUTEX;
    flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = error_of(raw, rc);
        sqlite3_close_v2(raw);
        return tl::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, options.busy_timeout_ms);
    if (!options.alone_when_full || options.read_only) return raw;
    // The first read maps the shared index; without room for it, the file is held alone, with
    // the index in this process's memory (the locking mode must be set before the first read).
    rc = sqlite3_exec(raw, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        note_room(path, false);
        return raw;
    }
    if (!wants_room(raw, rc)) {
        DbError e = error_of(raw, rc);
        sqlite3_close_v2(raw);
        return tl::unexpected(std::move(e));
    }
    sqlite3_close_v2(raw);
    raw = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_busy_timeout(raw, options.busy_timeout_ms);
        rc = sqlite3_exec(raw, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA schema_version", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        DbError e = error_of(raw, rc);
        sqlite3_close_v2(raw);
        return tl::unexpected(std::move(e));
    }
    if (alone != nullptr) *alone = hold_alone(path);
    return raw;
}

DbResult<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
    std::shared_ptr<void> alone;
    auto raw = connect(path, options, &alone);
    if (!raw) return tl::unexpected(raw.error());
    Database db(*raw, path, options);
    db.alone_ = std::move(alone);
    if (db.alone_) db.renew_at_ = std::chrono::steady_clock::now() + kAloneFor;
    if (options.setup) {
        if (auto r = options.setup(db); !r) return tl::unexpected(r.error());
    }
    db.wal_ = log_id(path);
    return db;
}

bool Database::close_for_reopen() {
    if (db_ == nullptr) return true;
    // What a failed statement left open is undone here, not carried into the new connection.
    if (sqlite3_get_autocommit(db_) == 0) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // A write-ahead log taken away under the store (another file by its name now, or none) is
    // reached only through the connections that had it open: its commits go into the file
    // before this one lets go of it, and while they cannot (readers still in it) the connection
    // stays, to try again at its next use; no connection of the file is made meanwhile. Never
    // from a log this connection did not open: the shared index of the old one would copy wrong
    // pages.
    if (!log_in_place()) {
        int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK) return false;
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
    alone_.reset();
    return true;
}

DbResult<void> no_checkpoint_on_close(Database& db) {
    if (sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
        return tl::unexpected(db.last_error());
    return {};
}

DbResult<void> Database::ensure_open() {
    if (shut_) return tl::unexpected(disk_error());
    // Kept for want of room for a while: marked for its owner to make it anew at its next use,
    // the usual way once there is room again.
    if (db_ != nullptr && renew_at_ && failed_ && std::chrono::steady_clock::now() >= *renew_at_) failed_->store(true);
    if (db_ != nullptr) return {};
    if (path_.empty()) return tl::unexpected(error_of(nullptr, SQLITE_MISUSE));
    // Made again, a connection never makes the file: one gone under it is gone, not replaced by
    // an empty one.
    OpenOptions again = options_;
    again.create = false;
    std::shared_ptr<void> alone;
    auto raw = connect(path_, again, &alone);
    if (!raw) return tl::unexpected(noted(raw.error()));
    db_ = *raw;
    alone_ = std::move(alone);
    renew_at_.reset();
    if (alone_) renew_at_ = std::chrono::steady_clock::now() + kAloneFor;
    // A fresh mark: statements of the old connection, if any linger, no longer speak for it.
    failed_ = std::make_shared<std::atomic<bool>>(false);
    if (options_.setup) {
        if (auto r = options_.setup(*this); !r) {
            failed_->store(true);
            close_for_reopen();
            return r;
        }
    }
    wal_ = log_id(path_);
    return {};
}

DbError Database::noted(DbError e) {
    e = checked(db_, std::move(e));
    found_no_room_ = !options_.alone_when_full && !path_.empty() && shared_index_wants_room(db_, e.extended_code);
    if (found_no_room_) note_room(path_, true);
    if (e.calls_for_new_connection()) {
        if (!failed_) failed_ = std::make_shared<std::atomic<bool>>(false);
        failed_->store(true);
    }
    return e;
}

bool Database::short_of_room(const DbError& e) const { return wants_room(db_, e.extended_code); }

void Database::keep_for_now() {
    if (failed_) failed_->store(false);
    renew_at_ = std::chrono::steady_clock::now() + kAloneFor;
}

DbResult<void> set_journal(Database& db, bool on_share) {
    // A file kept with its rollback journal (a store stopped, a move) is read as it is when the
    // disk has no room to turn it to the write-ahead log: what is stored still reads, writes
    // are refused for want of room, and the log is tried again a while later.
    if (auto r = db.exec(on_share ? "PRAGMA journal_mode = DELETE" : "PRAGMA journal_mode = WAL"); !r) {
        if (on_share || !db.short_of_room(r.error())) return r;
        db.keep_for_now();
    }
    return db.exec(on_share ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
}

DbResult<void> Database::exec(std::string_view sql) {
    OSTREL_ASSERT_NOT_IO_THREAD("an SQLite statement");
    if (auto r = ensure_open(); !r) return r;
    std::string s(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        DbError e = error_of(db_, rc);
        if (msg != nullptr) e.text = msg;
        sqlite3_free(msg);
        return tl::unexpected(noted(std::move(e)));
    }
    return {};
}

DbResult<Statement> Database::prepare(std::string_view sql) {
    if (auto r = ensure_open(); !r) return tl::unexpected(r.error());
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
        // The program's own statements prepare on the file it made: one that does not ("no such
        // table") sees the file other than it is, a view gone stale under it.
        DbError e = noted(error_of(db_, rc));
        if (failed_) failed_->store(true);
        return tl::unexpected(std::move(e));
    }
    return Statement(db_, s, failed_);
}

DbResult<std::optional<std::string>> Database::query_text(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row || st->is_null(0)) return std::optional<std::string>{};
    return std::optional<std::string>(st->text(0));
}

DbResult<std::optional<std::int64_t>> Database::query_int(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row || st->is_null(0)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(st->int64(0));
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
DbError Database::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

DbResult<Transaction> Transaction::begin(Database& db, Kind kind) {
    auto r = db.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!r) return tl::unexpected(r.error());
    // SQLite opens the log at the first read or write, which its settings at open need not make.
    if (db.wal_.ino == 0) db.wal_ = Database::log_id(db.path_);
    return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

DbResult<void> Transaction::commit() {
    if (db_ == nullptr) return {};
    // A commit into a log taken away under the connection would not be where a new connection
    // looks: it is rolled back and answered as failed, and the connection made new.
    if (!db_->log_in_place()) {
        if (db_->failed_) db_->failed_->store(true);
        rollback();
        return tl::unexpected(disk_error());
    }
    auto r = db_->exec("COMMIT");
    if (!r) {
        rollback();
        return r;
    }
    // Taken away as it committed: the commit stands in the old log, which the connection folds
    // into the file before it lets go of it (Database::close_for_reopen).
    if (!db_->log_in_place() && db_->failed_) db_->failed_->store(true);
    db_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (db_ != nullptr) {
        (void)db_->exec("ROLLBACK");
        db_ = nullptr;
    }
}

std::string quoted_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace ostrel::db
