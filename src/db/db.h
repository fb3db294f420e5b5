#pragma once
// A thin RAII layer over SQLite: a connection, prepared statements, transactions.
// Failures come back as DbError values carrying SQLite's codes and its own text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::db {

struct DbError {
    int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_FULL, ...)
    int extended_code = 0;  // extended result code
    std::string text;       // SQLite's own message
    [[nodiscard]] const std::string& message() const { return text; }
    [[nodiscard]] bool busy() const;  // SQLITE_BUSY or SQLITE_LOCKED
    [[nodiscard]] bool full() const;  // SQLITE_FULL
    [[nodiscard]] bool damaged() const;  // SQLITE_CORRUPT or SQLITE_NOTADB: the file itself is bad
    // An error after which the connection is not to be used again as it is: the disk's kinds
    // (I/O, full, cannot open, busy past its wait, a lock that failed or a read-only file) and
    // damage. Its journal, its view of the shared index and its statements may be stale.
    [[nodiscard]] bool calls_for_new_connection() const;
};

// The disk's error as SQLite tells it ("disk I/O error"), for a connection that may not be used.
[[nodiscard]] DbError disk_error();

// Whether a line of an integrity check's findings is a page it could not read, which SQLite
// words with the read's error code: a fault of the disk, not of the file.
[[nodiscard]] bool names_a_failed_read(std::string_view line);

template <class T>
using DbResult = tl::expected<T, DbError>;

class Database;

// A name as an SQL identifier, between double quotes, each double quote in it doubled.
[[nodiscard]] std::string quoted_identifier(std::string_view name);

class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept
        : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), failed_(std::move(o.failed_)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding, 1-based as SQLite counts.
    Statement& bind(int index, std::int64_t v);
    Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, double v);
    Statement& bind(int index, std::string_view v);  // copied by SQLite
    // Text bound in place, not copied: the bytes must stay as they are until the next reset.
    Statement& bind_unowned(int index, std::string_view v);
    Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Statement& bind_blob(int index, std::string_view v);
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& v) {
        if (v) return bind(index, *v);
        return bind_null(index);
    }

    // One step: true when a row is ready, false when done.
    [[nodiscard]] DbResult<bool> step();
    // Steps to the end, for statements that give no rows.
    [[nodiscard]] DbResult<void> run();
    // Resets for another run, clearing bindings.
    void reset();

    // The storage class of a column of the current row.
    enum class Type { Integer, Float, Text, Blob, Null };
    [[nodiscard]] Type type(int col) const;
    [[nodiscard]] std::string column_name(int col) const;

    [[nodiscard]] int column_count() const;
    [[nodiscard]] bool is_null(int col) const;
    [[nodiscard]] std::int64_t int64(int col) const;
    [[nodiscard]] double real(int col) const;
    [[nodiscard]] std::string text(int col) const;
    [[nodiscard]] std::string_view text_view(int col) const;  // valid until the next step
    [[nodiscard]] std::optional<std::string> opt_text(int col) const;
    [[nodiscard]] std::optional<std::int64_t> opt_int64(int col) const;

    [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* s, std::shared_ptr<std::atomic<bool>> failed)
        : db_(db), stmt_(s), failed_(std::move(failed)) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<std::atomic<bool>> failed_;  // the connection's mark, shared
};

class Database {
public:
    struct OpenOptions {
        bool create = true;
        bool read_only = false;
        int busy_timeout_ms = 5000;
        bool uri = false;  // a name beginning "file:" is read as a URI
        // Run on every connection made to the file, the first and each one made again after
        // an error: the settings of a connection (journal, flushing, query_only) are lost
        // with it.
        std::function<DbResult<void>(Database&)> setup{};
        // For the connection that writes a store database: where the disk has no room for what
        // sharing the file with other connections takes (the write-ahead log's shared index,
        // `-shm`), it is made to hold the file alone instead, which needs none, so that what
        // is stored still reads. Other connections to the file are refused meanwhile, as the
        // disk's error, and it is made again as usual once a while has passed.
        bool alone_when_full = false;
    };

    Database() = default;
    Database(Database&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)),
          path_(std::move(o.path_)),
          options_(std::move(o.options_)),
          failed_(std::move(o.failed_)),
          wal_(o.wal_),
          shut_(o.shut_),
          alone_(std::move(o.alone_)),
          renew_at_(o.renew_at_),
          found_no_room_(o.found_no_room_) {}
    Database& operator=(Database&& o) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    [[nodiscard]] static DbResult<Database> open(const std::filesystem::path& path,
                                                 const OpenOptions& options);
    [[nodiscard]] static DbResult<Database> open(const std::filesystem::path& path) {
        return open(path, OpenOptions{});
    }

    // Runs one or more statements that give no rows.
    [[nodiscard]] DbResult<void> exec(std::string_view sql);
    [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
    // The first column of the first row as text, or none when there is no row.
    [[nodiscard]] DbResult<std::optional<std::string>> query_text(std::string_view sql);
    [[nodiscard]] DbResult<std::optional<std::int64_t>> query_int(std::string_view sql);

    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] std::int64_t last_insert_rowid() const;
    [[nodiscard]] DbError last_error() const;
    [[nodiscard]] sqlite3* raw() const { return db_; }
    [[nodiscard]] bool is_open() const { return db_ != nullptr; }

    // Whether this connection met an error that calls for a new connection (see DbError).
    [[nodiscard]] bool failed() const { return failed_ && failed_->load(); }
    // Rolls back what is open and closes the connection; the next statement makes a new one to
    // the same file with the same options. Every statement prepared on it must be gone first,
    // or the old connection lingers and shares its stale view with the new one. False when it
    // stays open: it holds a write-ahead log taken away under it whose commits it could not yet
    // put into the file.
    bool close_for_reopen();
    // While shut, nothing runs on the connection and none is made: every statement fails as the
    // disk's error, to be tried again. For a connection that must wait before it is made again.
    void hold_shut(bool shut) { shut_ = shut; }
    [[nodiscard]] bool held_shut() const { return shut_; }
    // Whether the write-ahead log it writes into is still the file of that name, the one a new
    // connection would see; true when it has none.
    [[nodiscard]] bool log_in_place() const;
    // Whether an error of this connection is a disk without room: SQLite's own, or an I/O
    // error whose system error says so.
    [[nodiscard]] bool short_of_room(const DbError& e) const;
    // Kept as it is for now, though its last error calls for a new connection (a journal it
    // could not change for want of room): marked for its owner to make it anew after a while.
    void keep_for_now();
    // Whether the connection, one that may not hold its file alone, failed for want of room
    // (for the file's shared index): what it was to look up is for one that may.
    [[nodiscard]] bool found_no_room() const { return found_no_room_; }

private:
    friend class Transaction;
    Database(sqlite3* db, std::filesystem::path path, OpenOptions options);
    // `alone` is set when the connection holds the file alone (OpenOptions::alone_when_full).
    [[nodiscard]] static DbResult<sqlite3*> connect(const std::filesystem::path& path, const OpenOptions& options,
                                                    std::shared_ptr<void>* alone = nullptr);
    // Opens the file again when the connection was closed for that.
    [[nodiscard]] DbResult<void> ensure_open();
    // Marks the connection when `e` calls for a new one; gives `e` back.
    DbError noted(DbError e);
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    OpenOptions options_;
    std::shared_ptr<std::atomic<bool>> failed_;
    struct LogId {
        std::uint64_t dev = 0, ino = 0;  // ino 0: none
        bool operator==(const LogId&) const = default;
    };
    [[nodiscard]] static LogId log_id(const std::filesystem::path& path);
    LogId wal_;  // the write-ahead log it opened with
    bool shut_ = false;
    // While the connection holds the file alone: its mark in the process (let go with it).
    std::shared_ptr<void> alone_;
    // When a connection kept for want of room (alone, or without its journal) is to be made
    // anew; none for a usual one.
    std::optional<std::chrono::steady_clock::time_point> renew_at_;
    bool found_no_room_ = false;
};

// The journal of a store database: on a local disk the write-ahead log with every commit
// flushed (NORMAL would let a power cut take back commits already answered as stored), on a
// network share the rollback journal. What SQLite answers to the journal pragma is not looked
// at: a share that cannot keep a write-ahead log works with the journal it falls back to.
[[nodiscard]] DbResult<void> set_journal(Database& db, bool on_share);

// For a connection that only reads: it never folds the write-ahead log into the file when it
// closes, which only the connection that writes is trusted to do.
[[nodiscard]] DbResult<void> no_checkpoint_on_close(Database& db);

// A transaction rolled back unless committed. Begin with "BEGIN IMMEDIATE" where the
// transaction reads before it writes, so the busy wait applies across processes.
class Transaction {
public:
    enum class Kind { Deferred, Immediate };
    [[nodiscard]] static DbResult<Transaction> begin(Database& db, Kind kind = Kind::Immediate);
    Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    [[nodiscard]] DbResult<void> commit();
    void rollback();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_ = nullptr;
};

}  // namespace ostrel::db
