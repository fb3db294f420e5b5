// Support access: grants kept live in memory and written to `support_access` at most once a
// minute per computer, refusals noted at most once an hour per computer and detail.
//
// Lock order: the "support lock" may be held while the "registry lock" is taken, never the
// reverse.

#include "registry/conn.h"
#include "registry/registry.h"

namespace ostrel {

namespace {

// Decides whether a computer's support access is live and keeps the record of it. A grant writes a
// row and puts a session under the computer's id in `support_`; uses of a live session are
// answered from that map, and the row catches up when a use comes long enough after the last
// write. A session ends when asked to, or at the first use after the idle time. The row outlasts
// the session, and so tells access that has ended from access never given.
constexpr auto kWriteEvery = std::chrono::seconds(60);
constexpr std::int64_t kRefusalQuiet = 3600;

}  // namespace

// The row comes first because the session carries its id. A computer that is not found is still
// granted, with an empty label; a failed lookup stops the grant.
StoreResult<void> Registry::grant_support(std::string_view account, std::string_view device_id) {
    auto found = find_account_device(account, device_id);
    if (!found) return tl::unexpected(found.error());
    std::string label = *found ? (*found)->label : std::string();
    std::int64_t row_id = 0;
    {
        // An open grant is closed first, so the new row is the computer's only grant without an
        // end. The block lets the connection go before `support_` is locked, as the lock order
        // demands.
        auto conn = own_conn();
        if (auto r = bound_run(**conn,
                               "UPDATE support_access SET ended = ?1, ended_why = 'granted again' "
                               "WHERE kind = 'granted' AND device_id = ?2 AND ended IS NULL",
                               now_text(), device_id);
            !r)
            return r;
        if (auto r = bound_run(**conn,
                               "INSERT INTO support_access (account, device_id, label, kind, began) "
                               "VALUES (?1, ?2, ?3, 'granted', ?4)",
                               account, device_id, label, now_text());
            !r)
            return r;
        // Must be read before the connection is let go, or another insert could change it.
        row_id = (*conn)->db.last_insert_rowid();
    }
    auto now = clock_->steady_now();
    // Replaces any earlier session, so reads start again from 0 and both times from now.
    auto live = support_.lock();
    (*live)[std::string(device_id)] = LiveSupport{row_id, 0, now, now};
    return {};
}

// The map is checked and changed under the support lock; the database writes for a live or lapsed
// session wait until it is released.
SupportUse Registry::use_support(std::string_view device_id) {
    const auto idle = support_idle_time();
    std::optional<LiveSupport> lapsed;
    std::optional<std::pair<std::int64_t, std::int64_t>> due;  // row id, reads
    {
        auto live = support_.lock();
        auto it = live->find(device_id);
        if (it == live->end()) {
            // Was this computer ever granted access? Asked with the support lock still held.
            auto conn = own_conn();
            auto st = bound(**conn, "SELECT 1 FROM support_access WHERE kind = 'granted' AND device_id = ?1 LIMIT 1",
                            device_id);
            // A failed question is answered as if no grant had been found.
            if (!st) return SupportUse::Never;
            auto row = (*st)->step();
            // A grant row without a session means the access is over, even if the row has no end,
            // as after a restart, when the map starts empty.
            return row && *row ? SupportUse::Ended : SupportUse::Never;
        }
        auto now = clock_->steady_now();
        LiveSupport& grant = it->second;
        // With an idle time of 900 seconds, a use exactly 900 after the last still counts and a
        // later one ends the session. The copy is taken before the erase because `grant` points
        // into the map.
        if (now - grant.last_use > idle) {
            lapsed = grant;
            live->erase(it);
        } else {
            grant.last_use = now;
            ++grant.reads;
            // After a grant at 0, uses at 30 and 60 are only counted; one at 61 writes 3 reads.
            // The mark moves before the write is tried, so a failure also waits its turn.
            if (now - grant.last_written > kWriteEvery) {
                grant.last_written = now;
                due.emplace(grant.row_id, static_cast<std::int64_t>(grant.reads));
            }
        }
    }
    // Only the call that took the session out of the map gets here with it, so the row is closed
    // once.
    if (lapsed) {
        close_support_row(*lapsed, "not used for the idle time");
        return SupportUse::Ended;
    }
    if (due) {
        auto conn = own_conn();
        // A failed write is dropped: a later use writes the count again.
        (void)bound_run(**conn, "UPDATE support_access SET last_used = ?1, reads = ?2 WHERE id = ?3", now_text(),
                        due->second, due->first);
    }
    return SupportUse::Live;
}

// False means there was no live session, and no row is touched. A session past its idle time but
// not used since is still in the map and ends here with the caller's reason.
bool Registry::end_support(std::string_view device_id, std::string_view reason) {
    std::optional<LiveSupport> grant;
    {
        auto live = support_.lock();
        auto it = live->find(device_id);
        if (it == live->end()) return false;
        grant = it->second;
        live->erase(it);
    }
    close_support_row(*grant, reason);
    return true;
}

// Callers have already removed the session, so this count is final and includes reads since the
// last periodic write. If the write fails, the row stays open until the next grant closes it.
void Registry::close_support_row(const LiveSupport& grant, std::string_view reason) {
    auto conn = own_conn();
    (void)bound_run(**conn, "UPDATE support_access SET last_used = ?1, ended = ?1, ended_why = ?2, reads = ?3 WHERE id = ?4",
                    now_text(), reason, static_cast<std::int64_t>(grant.reads), grant.row_id);
}

void Registry::note_support_refusal(std::string_view account, std::string_view device_id, std::string_view detail) {
    std::string label;
    // The label is a courtesy: without one, the refusal is still noted.
    if (auto found = find_account_device(account, device_id); found && *found) label = (*found)->label;
    auto conn = own_conn();
    std::int64_t now = clock_->seconds_since_1970();
    // At 10000 the cutoff is 6400: a refusal noted at 6401 keeps this one quiet, one noted at 6400
    // does not.
    std::int64_t cutoff = now - kRefusalQuiet < 0 ? 0 : now - kRefusalQuiet;
    // Quiet refusals add no row, so the hour runs from the last one noted, not the last one made.
    auto st = bound(**conn,
                    "SELECT 1 FROM support_access WHERE kind = 'refused' AND device_id = ?1 AND detail = ?2 "
                    "AND CAST(began AS INTEGER) > CAST(?3 AS INTEGER) LIMIT 1",
                    device_id, detail, std::to_string(cutoff));
    // A failed look notes the refusal.
    if (st) {
        auto row = (*st)->step();
        if (row && *row) return;
    }
    (void)bound_run(**conn,
                    "INSERT INTO support_access (account, device_id, label, kind, began, detail) "
                    "VALUES (?1, ?2, ?3, 'refused', ?4, ?5)",
                    account, device_id, label, now_text(), detail);
}

std::chrono::seconds Registry::support_idle_time() { return *support_idle_.lock(); }

// A snapshot: sessions past their idle time are included until a use or an ending removes them,
// and the counts may be ahead of the rows.
std::vector<std::pair<std::string, std::uint64_t>> Registry::live_support_sessions() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    auto live = support_.lock();
    for (const auto& [id, grant] : *live) out.emplace_back(id, grant.reads);
    return out;
}

StoreResult<std::vector<SupportAccessRow>> Registry::support_history(std::int64_t limit) {
    auto conn = own_conn();
    // Grants and refusals come back together, last inserted first.
    auto st = bound(**conn,
                    "SELECT account, device_id, label, kind, began, last_used, ended, ended_why, reads, detail "
                    "FROM support_access ORDER BY id DESC LIMIT ?1",
                    limit);
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, [](RowReader& r) {
        return SupportAccessRow{r.text(0),     r.text(1),     r.text(2),     r.text(3),  r.text(4),
                                r.opt_text(5), r.opt_text(6), r.opt_text(7), r.int64(8), r.opt_text(9)};
    });
}

}  // namespace ostrel
