// The client update offered to each computer, the version each computer runs, and the mark
// of a computer turned away for its version.

#include "registry/conn.h"
#include "registry/registry.h"

namespace ostrel {

namespace {

// Tracks a computer's update from offer to outcome in `device_update`, and its running version and
// refusal mark in `devices`. An offer starts as 'wanted', later reports change its state, and the
// two readers share this one column order, from `version` to `changed_at`. The methods hold the
// `db_` lock from start to end, so those that look and then write do so as one step for others
// using that lock.
DeviceUpdateRow read_update(RowReader& r, int first = 0) {
    return DeviceUpdateRow{r.text(first),     r.text(first + 1), r.text(first + 2), r.text(first + 3),
                           r.text(first + 4), r.text(first + 5), r.text(first + 6)};
}

}  // namespace

StoreResult<void> Registry::offer_update(std::string_view device_id, std::string_view version, std::string_view file,
                                         std::string_view asked_by) {
    auto conn = db_.lock();
    std::string now = now_text();
    // A row that clashes with the new one is replaced whole: the state goes back to 'wanted' and
    // what was said is emptied. Using ?5 twice makes both times start equal.
    return bound_run(**conn,
                     "INSERT OR REPLACE INTO device_update (device_id, version, file, asked_by, asked_at, state, "
                     "said, changed_at) VALUES (?1, ?2, ?3, ?4, ?5, 'wanted', '', ?5)",
                     device_id, version, file, asked_by, now);
}

// Returns the state held before the change, so a caller can tell a real step from a repeat:
// setting 'taken' on a 'wanted' row returns 'wanted'. The new state is stored as given.
StoreResult<std::optional<std::string>> Registry::set_update_state(std::string_view device_id,
                                                                   std::string_view state, std::string_view said) {
    auto conn = db_.lock();
    auto st = bound(**conn, "SELECT state FROM device_update WHERE device_id = ?1", device_id);
    if (!st) return tl::unexpected(st.error());
    auto before = first_row(**st, text_of);
    // Hands back either the error or the empty answer for a computer with no offer; nothing is
    // written in both cases.
    if (!before || !*before) return before;
    if (auto r = bound_run(**conn, "UPDATE device_update SET state = ?1, said = ?2, changed_at = ?3 WHERE device_id = ?4",
                           state, said, now_text(), device_id);
        !r)
        return tl::unexpected(r.error());
    return before;
}

StoreResult<std::optional<DeviceUpdateRow>> Registry::device_update_of(std::string_view device_id) {
    auto conn = db_.lock();
    auto st = bound(**conn,
                    "SELECT version, file, asked_by, asked_at, state, said, changed_at FROM device_update "
                    "WHERE device_id = ?1",
                    device_id);
    if (!st) return tl::unexpected(st.error());
    return first_row(**st, [](RowReader& r) { return read_update(r); });
}

StoreResult<std::vector<std::pair<std::string, DeviceUpdateRow>>> Registry::updates_under_way() {
    auto conn = db_.lock();
    // Other states are left out; what has gone longest without a change comes first.
    auto st = bound(**conn,
                    "SELECT device_id, version, file, asked_by, asked_at, state, said, changed_at FROM device_update "
                    "WHERE state IN ('wanted', 'taken') ORDER BY changed_at");
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, [](RowReader& r) {
        std::string id = r.text(0);
        // The id takes column 0, so the update's seven columns start at 1 and end at 7.
        return std::pair(std::move(id), read_update(r, 1));
    });
}

StoreResult<void> Registry::set_device_version(std::string_view device_id, std::string_view version) {
    auto conn = db_.lock();
    // An unknown computer matches no row, which still counts as success.
    return bound_run(**conn, "UPDATE devices SET version = ?1 WHERE device_id = ?2", version, device_id);
}

// True only when a refusal starts the mark. Refused at 100 and again at 200, a computer gets true,
// then false; `refused_since` stays 100 while `refused_at` becomes 200.
StoreResult<bool> Registry::note_refused_version(std::string_view device_id, std::string_view version) {
    auto conn = db_.lock();
    std::string now = now_text();
    if (auto r = bound_run(**conn,
                           "UPDATE devices SET refused_version = ?1, refused_since = ?2, refused_at = ?2 "
                           "WHERE device_id = ?3 AND refused_since IS NULL",
                           version, now, device_id);
        !r)
        return tl::unexpected(r.error());
    // Past this point the mark was already set, or the computer is unknown; then the second update
    // matches nothing either and the answer is false.
    if ((*conn)->db.changes() > 0) return true;
    if (auto r = bound_run(**conn, "UPDATE devices SET refused_version = ?1, refused_at = ?2 WHERE device_id = ?3",
                           version, now, device_id);
        !r)
        return tl::unexpected(r.error());
    return false;
}

StoreResult<bool> Registry::clear_refused_version(std::string_view device_id) {
    auto conn = db_.lock();
    // SQLite counts matched rows even when their values stay the same, so without the NOT NULL
    // test an unmarked computer would also give true.
    if (auto r = bound_run(**conn,
                           "UPDATE devices SET refused_version = NULL, refused_since = NULL, refused_at = NULL "
                           "WHERE device_id = ?1 AND refused_since IS NOT NULL",
                           device_id);
        !r)
        return tl::unexpected(r.error());
    return (*conn)->db.changes() > 0;
}

}  // namespace ostrel
