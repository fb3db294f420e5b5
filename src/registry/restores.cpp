// Restore requests between computers of one account, and the history of finished restores.

#include "registry/conn.h"
#include "registry/registry.h"

namespace ostrel {

namespace {

// Carries a restore request from its making to its end and keeps a separate log of restores that
// are over. A request begins as 'waiting' in `restore_requests`; the computer asked may take or
// finish it, its sender may withdraw it, and age may expire it. Reports and withdrawals test the
// current state before writing, so a request that has ended stays as it ended. The three request
// listings share one path, which expires old requests before it reads. The column list here and
// the reader below it must keep the same order.
constexpr std::string_view kRequestColumns =
    "SELECT id, account, from_device, from_label, to_device, to_label, created, sealed, state, taken, finished, "
    "files, failed, result FROM restore_requests ";

// Fields are read by position: `id` is 0, `state` is 8, and 9 to 13 (`taken`, `finished`, `files`,
// `failed`, `result`) may be NULL, since a waiting request has none of them yet.
RestoreRequestRow request_of(RowReader& r) {
    return RestoreRequestRow{r.text(0),      r.text(1),       r.text(2),       r.text(3),     r.text(4),
                             r.text(5),      r.text(6),       r.text(7),       r.text(8),     r.opt_text(9),
                             r.opt_text(10), r.opt_int64(11), r.opt_int64(12), r.opt_text(13)};
}

// With the "registry lock" held: every waiting request older than the life becomes expired.
StoreResult<void> expire_restore_requests(Registry::Conn& conn, std::chrono::seconds life, std::int64_t now,
                                          const std::string& now_text) {
    // With now at 1000000 and a life of 86400, the cutoff is 913600: a request made at 913599
    // expires, one made at 913600 still waits.
    std::int64_t cutoff = now - life.count();
    // A life longer than the clock's reading would go below zero: 100 less 600 gives -500, which
    // becomes 0, and no request made at 0 or later is then old enough.
    if (cutoff < 0) cutoff = 0;
    // Times are stored as text, so both sides are cast; compared as text, '999' would come after
    // '1000'. The expiry covers all accounts, not just the one being listed.
    return bound_run(conn,
                     "UPDATE restore_requests SET state = 'expired', finished = ?1 "
                     "WHERE state = 'waiting' AND CAST(created AS INTEGER) < CAST(?2 AS INTEGER)",
                     now_text, std::to_string(cutoff));
}

}  // namespace

// An id already in use is no error: the insert is ignored, the earlier request stays untouched and
// the answer is false. The labels are copied into the row, so it keeps the names the two computers
// had when it was made.
StoreResult<bool> Registry::create_restore_request(std::string_view account, std::string_view id,
                                                   const DeviceRow& from, const DeviceRow& to,
                                                   std::string_view sealed) {
    auto conn = own_conn();
    if (auto r = bound_run(**conn,
                           "INSERT OR IGNORE INTO restore_requests (id, account, from_device, from_label, to_device, "
                           "to_label, created, sealed, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'waiting')",
                           id, account, from.device_id, from.label, to.device_id, to.label, now_text(), sealed);
        !r)
        return tl::unexpected(r.error());
    // The count belongs to the last write on this connection, so it must be read before the
    // connection is let go or used for another write.
    return (*conn)->db.changes() == 1;
}

// Moves a request forward only: waiting to taken, or waiting or taken to the final state reported.
// The state is read and updated under one hold of the connection, so another caller of it cannot
// change the state in between.
StoreResult<RequestReportOutcome> Registry::report_restore_request(std::string_view account,
                                                                   std::string_view device_id, std::string_view id,
                                                                   std::string_view state,
                                                                   std::optional<std::int64_t> files,
                                                                   std::optional<std::int64_t> failed,
                                                                   std::optional<std::string_view> result) {
    auto conn = own_conn();
    // Only the computer asked may report.
    auto st = bound(**conn, "SELECT state FROM restore_requests WHERE id = ?1 AND account = ?2 AND to_device = ?3", id,
                    account, device_id);
    if (!st) return tl::unexpected(st.error());
    auto found = first_row(**st, text_of);
    if (!found) return tl::unexpected(found.error());
    // An unknown id, another account's request and one meant for another computer all get this
    // same answer.
    if (!*found) return RequestReportOutcome{RequestReportOutcome::Kind::NoSuchRequest, {}};
    std::string current = std::move(**found);
    // Read once, so that a request taken and finished by the same report gets equal times.
    const std::string now = now_text();
    // Taking a request sets only its state and time; any counts or result sent along are not
    // stored.
    if (current == "waiting" && state == "taken") {
        if (auto r = bound_run(**conn, "UPDATE restore_requests SET state = 'taken', taken = ?1 WHERE id = ?2", now, id);
            !r)
            return tl::unexpected(r.error());
        return RequestReportOutcome{RequestReportOutcome::Kind::Recorded, {}};
    }
    // COALESCE keeps an earlier time of taking: taken at 100 and finished at 160 stays 100 and
    // 160, while a request finished straight from waiting at 160 gets 160 for both. The state word
    // is stored as given.
    if (current == "waiting" || (current == "taken" && state != "taken")) {
        if (auto r = bound_run(**conn,
                               "UPDATE restore_requests SET state = ?1, finished = ?2, files = ?3, failed = ?4, "
                               "result = ?5, taken = COALESCE(taken, ?2) WHERE id = ?6",
                               state, now, files, failed, result, id);
            !r)
            return tl::unexpected(r.error());
        return RequestReportOutcome{RequestReportOutcome::Kind::Recorded, {}};
    }
    // Reached by a second 'taken' and by any report on a request that has ended; the caller learns
    // the state that stands.
    return RequestReportOutcome{RequestReportOutcome::Kind::AlreadyInState, std::move(current)};
}

// The conditions sit in the UPDATE itself, so test and change are one step. False covers an
// unknown id, a request sent by another computer and one that is no longer waiting.
StoreResult<bool> Registry::withdraw_restore_request(std::string_view account, std::string_view device_id,
                                                     std::string_view id) {
    auto conn = own_conn();
    if (auto r = bound_run(**conn,
                           "UPDATE restore_requests SET state = 'withdrawn', finished = ?1 "
                           "WHERE id = ?2 AND account = ?3 AND from_device = ?4 AND state = 'waiting'",
                           now_text(), id, account, device_id);
        !r)
        return tl::unexpected(r.error());
    return (*conn)->db.changes() == 1;
}

// Expires what has waited too long, then lists by `clause` (the statement's fixed ending).
StoreResult<std::vector<RestoreRequestRow>> Registry::select_restore_requests(std::string_view clause,
                                                                              const auto&... values) {
    auto conn = own_conn();
    // Expiry and listing share one hold of the connection, so a request just expired is not listed
    // as waiting. The life is read while that hold lasts, so code holding `request_life_` must not
    // wait for the registry.
    if (auto r = expire_restore_requests(**conn, restore_request_life(), clock_->seconds_since_1970(), now_text()); !r)
        return tl::unexpected(r.error());
    // `clause` becomes part of the SQL, so it must be fixed text; anything from a caller goes
    // through `values`, numbered from ?1.
    auto st = bound(**conn, std::string(kRequestColumns) + std::string(clause), values...);
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, request_of);
}

StoreResult<std::vector<RestoreRequestRow>> Registry::waiting_restore_requests(std::string_view account,
                                                                               std::string_view device_id) {
    // Oldest first, with the id settling equal times. At most 20 come back; later ones show up as
    // earlier ones leave the waiting state.
    return select_restore_requests(
        "WHERE account = ?1 AND to_device = ?2 AND state = 'waiting' ORDER BY created, id LIMIT ?3", account, device_id,
        std::int64_t{20});
}

StoreResult<std::vector<RestoreRequestRow>> Registry::sent_restore_requests(std::string_view account,
                                                                            std::string_view device_id,
                                                                            std::int64_t limit) {
    // The sender sees requests in every state, newest first. SQLite takes a negative limit as no
    // limit.
    return select_restore_requests("WHERE account = ?1 AND from_device = ?2 ORDER BY created DESC, id LIMIT ?3",
                                   account, device_id, limit);
}

StoreResult<std::vector<RestoreRequestRow>> Registry::recent_restore_requests(std::int64_t limit) {
    return select_restore_requests("ORDER BY created DESC, id LIMIT ?1", limit);
}

std::chrono::seconds Registry::restore_request_life() { return *request_life_.lock(); }

// A failed lookup stops the record, but a computer that is not found is recorded with an empty
// label.
StoreResult<void> Registry::record_restore(const FinishedRestore& restore) {
    auto found = find_account_device(restore.account, restore.device_id);
    if (!found) return tl::unexpected(found.error());
    std::string label = *found ? (*found)->label : std::string();
    auto conn = own_conn();
    // Times are stored as text, as in the requests; the counts are cast because SQLite's integers
    // are signed 64-bit.
    return bound_run(**conn,
                     "INSERT INTO restores (account, device_id, label, began, ended, chunks, bytes, set_id, "
                     "under_support) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     restore.account, restore.device_id, label, std::to_string(restore.began),
                     std::to_string(restore.ended), static_cast<std::int64_t>(restore.chunks),
                     static_cast<std::int64_t>(restore.bytes), restore.set_id, restore.under_support ? 1 : 0);
}

StoreResult<std::vector<RestoreRow>> Registry::recent_restores(std::int64_t limit) {
    auto conn = own_conn();
    // Newest means last recorded: the order follows the row id, not the times the restores began
    // or ended.
    auto st = bound(**conn,
                    "SELECT account, device_id, label, began, ended, chunks, bytes, set_id, under_support FROM restores "
                    "ORDER BY id DESC LIMIT ?1",
                    limit);
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, [](RowReader& r) {
        return RestoreRow{r.text(0),  r.text(1),  r.text(2),     r.text(3), r.text(4),
                          r.int64(5), r.int64(6), r.opt_text(7), r.flag(8)};
    });
}

}  // namespace ostrel
