// One row of store figures a day.

#include "registry/conn.h"
#include "registry/registry.h"

namespace ostrel {

// Keeps one row of store figures for each day and reads the latest days back. Writing a day again
// replaces its totals but adds to its traffic, so a caller passes the totals as they stand and
// only the bytes moved since the last write. Free space that is not known is stored as NULL and
// comes back as none.
StoreResult<void> Registry::record_daily(std::string_view day, const DailyFigures& f) {
    auto conn = own_conn();
    auto n = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    std::optional<std::int64_t> free_bytes;
    if (f.free_bytes) free_bytes = n(*f.free_bytes);
    // A second write with accounts 7 over 5 leaves 7, while bytes_in 40 over 100 leaves 140.
    return bound_run(**conn,
                     "INSERT INTO daily (day, written, accounts, computers, archives, runs, chunks, bytes, free_bytes, "
                     "bytes_in, bytes_out) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                     "ON CONFLICT(day) DO UPDATE SET written = excluded.written, accounts = excluded.accounts, "
                     "computers = excluded.computers, archives = excluded.archives, runs = excluded.runs, "
                     "chunks = excluded.chunks, bytes = excluded.bytes, free_bytes = excluded.free_bytes, "
                     "bytes_in = daily.bytes_in + excluded.bytes_in, bytes_out = daily.bytes_out + excluded.bytes_out",
                     day, now_text(), n(f.accounts), n(f.computers), n(f.archives), n(f.runs), n(f.chunks), n(f.bytes),
                     free_bytes, n(f.bytes_in), n(f.bytes_out));
}

StoreResult<std::vector<DailyRow>> Registry::recent_days(std::int64_t limit) {
    auto conn = own_conn();
    // Newest first by the text of `day`, so the days must be written in a form that sorts by date.
    auto st = bound(**conn,
                    "SELECT day, accounts, computers, archives, runs, chunks, bytes, free_bytes, bytes_in, bytes_out "
                    "FROM daily ORDER BY day DESC LIMIT ?1",
                    limit);
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, [](RowReader& r) {
        return DailyRow{r.text(0),  r.int64(1), r.int64(2),     r.int64(3), r.int64(4),
                        r.int64(5), r.int64(6), r.opt_int64(7), r.int64(8), r.int64(9)};
    });
}

}  // namespace ostrel
