#pragma once
// Inside the registry: the open database with its prepared statements, and strict reading of
// columns (a stored value of the wrong type fails the read, as a NULL where text is needed).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.h"
#include "records/device_row.h"
#include "registry/registry.h"
#include "store/error.h"

namespace ostrel {

// A prepared statement in use; reset when done, so that no read stays open on the file.
class StmtUse {
public:
    explicit StmtUse(db::Statement* s) : s_(s) {}
    StmtUse(StmtUse&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    StmtUse& operator=(StmtUse&&) = delete;
    StmtUse(const StmtUse&) = delete;
    ~StmtUse() {
        if (s_ != nullptr) s_->reset();
    }
    db::Statement& operator*() const { return *s_; }
    db::Statement* operator->() const { return s_; }

private:
    db::Statement* s_;
};

struct Registry::Conn {
    std::shared_ptr<void> closed_mark;  // let go after the connection closes: tells the registry so
    db::Database db;
    // Statements are finalised before the database closes: members go in reverse order.
    std::map<std::string, db::Statement, std::less<>> cache;
    std::uint64_t generation = 0;  // the readers' generation it was made in

    // Lets go of the statements and the connection (rolling back what is open); the next
    // statement makes a new connection. False when it stays, as Database::close_for_reopen says.
    bool close_for_reopen() {
        cache.clear();  // first: a statement left would keep the old connection open
        return db.close_for_reopen();
    }

    // The statement for `sql`, prepared on first use and kept.
    [[nodiscard]] db::DbResult<StmtUse> stmt(std::string_view sql);
};

// Reads the columns of the current row; the first column of the wrong type is remembered
// and the read fails with it.
class RowReader {
public:
    explicit RowReader(const db::Statement& s) : s_(s) {}
    [[nodiscard]] std::string text(int col);
    [[nodiscard]] std::optional<std::string> opt_text(int col);
    [[nodiscard]] std::int64_t int64(int col);
    [[nodiscard]] std::optional<std::int64_t> opt_int64(int col);
    [[nodiscard]] bool flag(int col) { return int64(col) != 0; }
    [[nodiscard]] bool ok() const { return !error_; }
    [[nodiscard]] const db::DbError& error() const { return *error_; }

private:
    void mismatch(int col, std::string_view wanted);
    const db::Statement& s_;
    std::optional<db::DbError> error_;
};

// The fifteen columns of a DeviceRow, in order, read from `first` on.
inline constexpr std::string_view kDeviceColumns =
    "SELECT device_id, account, label, enrolled, last_seen, superseded_by, superseded_at, revoked_at, "
    "revoked_by, version, refused_version, refused_since, refused_at, computer_group, support_computer";
[[nodiscard]] DeviceRow read_device_row(RowReader& r, int first = 0);

template <class T>
[[nodiscard]] StoreResult<T> lift(db::DbResult<T> r) {
    if (!r) return db_fail(std::move(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// The statement for `sql` with the values bound to ?1, ?2, ...
[[nodiscard]] StoreResult<StmtUse> bound(Registry::Conn& conn, std::string_view sql, const auto&... values) {
    auto st = conn.stmt(sql);
    if (!st) return db_fail(st.error());
    int i = 0;
    ((*st)->bind(++i, values), ...);
    return std::move(*st);
}

// Runs a statement that gives no rows.
[[nodiscard]] StoreResult<void> bound_run(Registry::Conn& conn, std::string_view sql, const auto&... values) {
    auto st = bound(conn, sql, values...);
    if (!st) return tl::unexpected(st.error());
    return lift((*st)->run());
}

// Every row, each made by `read` from a RowReader; the first row that does not read ends it.
template <class Read>
[[nodiscard]] auto all_rows(db::Statement& st, Read read)
    -> StoreResult<std::vector<std::invoke_result_t<Read, RowReader&>>> {
    std::vector<std::invoke_result_t<Read, RowReader&>> rows;
    for (;;) {
        auto more = st.step();
        if (!more) return db_fail(more.error());
        if (!*more) return rows;
        RowReader r(st);
        auto row = read(r);
        if (!r.ok()) return db_fail(r.error());
        rows.push_back(std::move(row));
    }
}

// The first row, or none.
template <class Read>
[[nodiscard]] auto first_row(db::Statement& st, Read read)
    -> StoreResult<std::optional<std::invoke_result_t<Read, RowReader&>>> {
    using T = std::invoke_result_t<Read, RowReader&>;
    auto more = st.step();
    if (!more) return db_fail(more.error());
    if (!*more) return std::optional<T>{};
    RowReader r(st);
    auto row = read(r);
    st.reset();  // nothing is left open on the file
    if (!r.ok()) return db_fail(r.error());
    return std::optional<T>(std::move(row));
}

inline DeviceRow device_of(RowReader& r) { return read_device_row(r); }
inline std::string text_of(RowReader& r) { return r.text(0); }

// The row of that id, whatever its account.
[[nodiscard]] StoreResult<std::optional<DeviceRow>> device_by_id(Registry::Conn& conn, std::string_view device_id);

}  // namespace ostrel
