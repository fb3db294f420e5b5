// Computers (enrolment, credentials, sign-out, listings) and the owners of archives.

#include <algorithm>

#include "crypto/crypto.h"
#include "registry/conn.h"
#include "registry/registry.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel {

namespace {

// A group as kept: trimmed, none when nothing is left, at most 60 characters.
std::optional<std::string> kept_group(std::optional<std::string_view> group) {
    if (!group) return std::nullopt;
    std::string_view g = text::trim(*group);
    // A blank group is stored as NULL, so computer_groups lists no empty name.
    if (g.empty()) return std::nullopt;
    return std::string(text::first_chars(g, 60));
}

// The clause becomes part of the text under which Conn::stmt keeps the statement, so it holds
// fixed wording only and values are bound to ?1, ?2. With values pasted in, the cache would gain a
// statement for each of them.
std::string device_select(std::string_view clause) {
    return std::string(kDeviceColumns) + " FROM devices " + std::string(clause);
}

}  // namespace

// The account is not tested here: a caller acting for one account compares it itself, as
// find_account_device and revoke_device do.
StoreResult<std::optional<DeviceRow>> device_by_id(Registry::Conn& conn, std::string_view device_id) {
    auto st = bound(conn, device_select("WHERE device_id = ?1"), device_id);
    if (!st) return tl::unexpected(st.error());
    return first_row(**st, device_of);
}

namespace {

// Enrolment's work inside its transaction.
StoreResult<EnrollOutcome> enroll_in(Registry::Conn& conn, std::string_view account, std::string_view label,
                                     std::optional<std::string> group, std::optional<std::string_view> replaces,
                                     std::optional<std::uint32_t> max_computers, const Enrolled& fresh,
                                     const std::string& now) {
    if (max_computers) {
        // count() skips NULL, so the second figure is 1 when the replaced computer is itself
        // current in this account, and 0 when it is signed out, already replaced or of another
        // account.
        auto st = bound(conn,
                        "SELECT count(*), count(CASE WHEN device_id = ?2 THEN 1 END) FROM devices "
                        "WHERE account = ?1 AND superseded_by IS NULL AND revoked_at IS NULL",
                        account, replaces.value_or(std::string_view()));
        if (!st) return tl::unexpected(st.error());
        auto counts = first_row(**st, [](RowReader& r) { return std::pair(r.int64(0), r.int64(1)); });
        if (!counts) return tl::unexpected(counts.error());
        auto [current, replaced_current] = counts->value_or(std::pair<std::int64_t, std::int64_t>(0, 0));
        // The replacement of a current computer takes its place.
        bool takes_a_current_place = replaces && replaced_current > 0;
        // With a limit of 3 and 3 current computers, replacing a current one passes, since the
        // count stays 3. A wholly new computer, or one replacing a signed-out computer, gets
        // OverLimit{3, 3}.
        if (!takes_a_current_place && static_cast<std::uint64_t>(current) >= *max_computers)
            return OverLimit{static_cast<std::uint64_t>(current), *max_computers};
    }
    std::int64_t support = 0;
    if (replaces) {
        struct Old {
            std::string account;
            std::optional<std::string> superseded_by, group;
            bool support = false;
        };
        auto st = bound(conn, "SELECT account, superseded_by, computer_group, support_computer FROM devices "
                              "WHERE device_id = ?1", *replaces);
        if (!st) return tl::unexpected(st.error());
        auto old = first_row(**st, [](RowReader& r) {
            return Old{r.text(0), r.opt_text(1), r.opt_text(2), r.flag(3)};
        });
        if (!old) return tl::unexpected(old.error());
        // A computer of another account is answered as one that no row has.
        if (!*old || (*old)->account != account) return store_fail(StoreError::no_such_device(std::string(*replaces)));
        // A computer has one successor at most. A second would overwrite superseded_by and cut the
        // first one off from the chain that replacement_chains follows.
        if ((*old)->superseded_by) return store_fail(StoreError::already_superseded(std::string(*replaces)));
        support = (*old)->support ? 1 : 0;
        // kept_group has already turned a blank group into none, so a missing and a blank group
        // both take over the old computer's; a given one wins.
        if (!group) group = std::move((*old)->group);
        // superseded_by names a row that is inserted only further down; the transaction keeps both
        // changes or neither. revoked_at is left alone, so a signed-out computer that is replaced
        // carries both marks.
        if (auto r = bound_run(conn, "UPDATE devices SET superseded_by = ?1, superseded_at = ?2 WHERE device_id = ?3",
                         fresh.device_id, now, *replaces);
            !r)
            return tl::unexpected(r.error());
        // The archives follow the computer: left under the old id, they would be refused to the
        // new one by claim_set.
        if (auto r = bound_run(conn, "UPDATE set_ownership SET device_id = ?1 WHERE account = ?2 AND device_id = ?3",
                         fresh.device_id, account, *replaces);
            !r)
            return tl::unexpected(r.error());
    }
    // Only the hash of the credential is stored. credential_state hashes what it is given in the
    // same way and looks for an equal text, so both must use the same function.
    if (auto r = bound_run(conn,
                     "INSERT INTO devices (device_id, account, label, enrolled, credential_hash, computer_group, "
                     "support_computer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     fresh.device_id, account, label, now, crypto::sha256_hex(fresh.credential), group, support);
        !r)
        return tl::unexpected(r.error());
    return fresh;
}

}  // namespace

// Does the count, the hand-over from a replaced computer and the insert in one transaction; an
// error or OverLimit returns before the commit and leaves the tables as they were. The plain
// credential goes to the caller in Enrolled and cannot be had from the table later.
StoreResult<EnrollOutcome> Registry::enroll_device(std::string_view account, std::string_view label,
                                                   std::optional<std::string_view> group,
                                                   std::optional<std::string_view> replaces,
                                                   std::optional<std::uint32_t> max_computers) {
    Enrolled fresh{crypto::new_id(), "ost_" + crypto::random_hex(16)};
    // One time serves both rows: the new computer's enrolled equals the old one's superseded_at.
    std::string now = now_text();
    auto conn = own_conn();
    // IMMEDIATE: the write lock is taken before the count is read, so two enrolments (also in
    // two processes) cannot both see room for one more computer.
    auto tx = db::Transaction::begin((*conn)->db, db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    auto done = enroll_in(**conn, account, label, kept_group(group), replaces, max_computers, fresh, now);
    if (!done || std::holds_alternative<OverLimit>(*done)) return done;  // rolled back
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return done;
}

namespace {
// Gives none for a credential that matches no row. The account is filled in only for an active
// computer; the other two kinds carry the successor's id or the time of the sign-out instead.
StoreResult<std::optional<CredentialState>> credential_state(Registry::Conn& conn, std::string_view credential) {
    auto st = bound(conn, "SELECT device_id, account, superseded_by, revoked_at FROM devices WHERE credential_hash = ?1",
                    crypto::sha256_hex(credential));
    if (!st) return tl::unexpected(st.error());
    return first_row(**st, [](RowReader& r) {
        CredentialState state;
        state.device_id = r.text(0);
        std::string account = r.text(1);
        auto superseded_by = r.opt_text(2);
        auto revoked_at = r.opt_text(3);
        // Replaced is looked at first: a signed-out computer may be replaced later.
        if (superseded_by) {
            state.kind = CredentialState::Kind::Replaced;
            state.superseded_by = std::move(*superseded_by);
        } else if (revoked_at) {
            state.kind = CredentialState::Kind::Revoked;
            state.revoked_at = std::move(*revoked_at);
        } else {
            state.kind = CredentialState::Kind::Active;
            state.account = std::move(account);
        }
        return state;
    });
}
}  // namespace

// Runs `look` on a borrowed reader, then on the registry's own connection if there was no reader
// or the reader failed for want of room. `look` may thus run twice, so it should only read. Other
// errors go to the caller without a second try.
template <class Look>
auto Registry::with_reader(Look&& look) {
    if (auto [reader, generation] = borrow_reader(); reader) {
        auto found = look(*reader);
        // Asked before give_back, which takes the reader away.
        const bool no_room = !found && reader->db.found_no_room();
        give_back(std::move(reader), generation);
        if (!no_room) return found;
    }
    auto conn = own_conn();
    return look(**conn);
}

StoreResult<std::optional<CredentialState>> Registry::device_by_credential(std::string_view credential) {
    return with_reader([&](Conn& conn) { return credential_state(conn, credential); });
}

// A computer of another account gives the same empty answer as an unknown id, so the caller does
// not learn that the id exists.
StoreResult<std::optional<DeviceRow>> Registry::find_account_device(std::string_view account,
                                                                   std::string_view device_id) {
    auto conn = own_conn();
    auto row = device_by_id(**conn, device_id);
    if (row && *row && (*row)->account != account) return std::optional<DeviceRow>{};
    return row;
}

StoreResult<std::optional<std::string>> Registry::device_account(std::string_view device_id) {
    auto conn = own_conn();
    auto st = bound(**conn, "SELECT account FROM devices WHERE device_id = ?1", device_id);
    if (!st) return tl::unexpected(st.error());
    return first_row(**st, text_of);
}

// Replaced and signed-out computers are included. `enrolled` holds seconds since 1970 as text,
// which sorts by time while the values have equally many digits.
StoreResult<std::vector<DeviceRow>> Registry::account_devices(std::string_view account) {
    auto conn = own_conn();
    auto st = bound(**conn, device_select("WHERE account = ?1 ORDER BY enrolled"), account);
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, device_of);
}

// Enrolment sets superseded_at and superseded_by in one UPDATE, so this test picks the same
// computers as the one on superseded_by in enroll_in.
StoreResult<std::vector<DeviceRow>> Registry::current_devices() {
    auto conn = own_conn();
    auto st = bound(**conn, device_select("WHERE superseded_at IS NULL AND revoked_at IS NULL ORDER BY account, enrolled"));
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, device_of);
}

// The longest refused come first. Replacing a computer or signing it out does not clear
// refused_since, so those rows are left out by their own marks.
StoreResult<std::vector<DeviceRow>> Registry::refused_devices() {
    auto conn = own_conn();
    auto st = bound(**conn, device_select("WHERE refused_since IS NOT NULL AND superseded_at IS NULL AND revoked_at IS NULL "
                                          "ORDER BY refused_since"));
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, device_of);
}

namespace {

// An empty account means that `sql` has no parameter; otherwise the account is bound to ?1.
StoreResult<std::int64_t> count_of(Registry::Conn& conn, std::string_view sql, std::string_view account = {}) {
    auto st = account.empty() ? bound(conn, sql) : bound(conn, sql, account);
    if (!st) return tl::unexpected(st.error());
    auto n = first_row(**st, [](RowReader& r) { return r.int64(0); });
    if (!n) return tl::unexpected(n.error());
    return n->value_or(0);
}

}  // namespace

StoreResult<std::int64_t> Registry::count_devices() {
    auto conn = own_conn();
    return count_of(**conn, "SELECT count(*) FROM devices");
}

StoreResult<std::int64_t> Registry::count_current_devices(std::string_view account) {
    // Asked at every upload: never behind the registry's writes.
    return with_reader([&](Conn& conn) {
        return count_of(conn, "SELECT count(*) FROM devices WHERE account = ?1 AND superseded_at IS NULL AND revoked_at IS NULL",
                        account);
    });
}

// An id that no row has changes nothing and still succeeds.
StoreResult<void> Registry::set_last_seen(std::string_view device_id) {
    std::string now = now_text();
    auto conn = own_conn();
    return bound_run(**conn, "UPDATE devices SET last_seen = ?1 WHERE device_id = ?2", now, device_id);
}

// Both columns are written at each call: a missing or blank group clears the stored one, so a
// caller changing only the support mark must pass the group again.
StoreResult<bool> Registry::set_device_group(std::string_view device_id, std::optional<std::string_view> group,
                                             bool support_computer) {
    auto kept = kept_group(group);
    auto conn = own_conn();
    if (auto r = bound_run(**conn, "UPDATE devices SET computer_group = ?1, support_computer = ?2 WHERE device_id = ?3",
                     kept, support_computer ? 1 : 0, device_id);
        !r)
        return tl::unexpected(r.error());
    // SQLite counts a matched row as changed even when its values stay the same, so true means
    // that the computer exists. The lock held through `conn` keeps other statements off this
    // connection until the count is read.
    return (*conn)->db.changes() == 1;
}

// DISTINCT compares exactly while NOCASE only orders, so "Lab" and "lab" are both listed. Groups
// of replaced and signed-out computers count too.
StoreResult<std::vector<std::string>> Registry::computer_groups() {
    auto conn = own_conn();
    auto st = bound(**conn, "SELECT DISTINCT computer_group FROM devices WHERE computer_group IS NOT NULL "
                            "ORDER BY computer_group COLLATE NOCASE");
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, text_of);
}

// The lock is held from the read to the update, so two sign-outs in this process cannot both find
// the computer current. A repeated sign-out keeps the first time and the first `who`.
StoreResult<SignOutOutcome> Registry::revoke_device(std::string_view account, std::string_view device_id,
                                                    std::string_view who) {
    auto conn = own_conn();
    auto row = device_by_id(**conn, device_id);
    if (!row) return tl::unexpected(row.error());
    if (!*row || (*row)->account != account) return store_fail(StoreError::no_such_device(std::string(device_id)));
    DeviceRow& d = **row;
    // Tested before revoked_at because a row can carry both marks; credential_state uses the same
    // order.
    if (d.superseded_by) return SignOutOutcome{SignOutOutcome::Kind::AlreadyReplaced, std::move(d)};
    if (d.revoked_at) return SignOutOutcome{SignOutOutcome::Kind::AlreadySignedOut, std::move(d)};
    std::string now = now_text();
    if (auto r = bound_run(**conn, "UPDATE devices SET revoked_at = ?1, revoked_by = ?2 WHERE device_id = ?3", now, who,
                     device_id);
        !r)
        return tl::unexpected(r.error());
    d.revoked_at = now;
    d.revoked_by = std::string(who);
    return SignOutOutcome{SignOutOutcome::Kind::SignedOut, std::move(d)};
}

// Removes the rows of all the ids or of none, since an early return leaves the transaction
// uncommitted. Each DELETE tests the account, so another account's id removes nothing. An archive
// whose ownership row goes can then be claimed by another computer.
StoreResult<std::int64_t> Registry::remove_device_rows(std::string_view account,
                                                       const std::vector<std::string>& device_ids) {
    auto conn = own_conn();
    auto tx = db::Transaction::begin((*conn)->db, db::Transaction::Kind::Deferred);
    if (!tx) return db_fail(tx.error());
    std::int64_t removed = 0;
    for (const std::string& id : device_ids) {
        if (auto r = bound_run(**conn, "DELETE FROM set_ownership WHERE account = ?1 AND device_id = ?2", account, id); !r)
            return tl::unexpected(r.error());
        if (auto r = bound_run(**conn,
                         "DELETE FROM restore_requests WHERE account = ?1 AND (to_device = ?2 OR from_device = ?2)",
                         account, id);
            !r)
            return tl::unexpected(r.error());
        if (auto r = bound_run(**conn, "DELETE FROM devices WHERE account = ?1 AND device_id = ?2", account, id); !r)
            return tl::unexpected(r.error());
        // changes() tells of the latest statement only, so it is read right after the DELETE on
        // devices. Three ids of which one is unknown give 2.
        removed += (*conn)->db.changes();
    }
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return removed;
}

std::string device_standing_text(const DeviceRow& row) {
    if (row.superseded_at) return "replaced on " + time_words::stored_time_text(*row.superseded_at);
    if (row.revoked_at) {
        std::string when = time_words::stored_time_text(*row.revoked_at);
        // A row without revoked_by compares unequal to "itself" and gets the plain wording.
        return row.revoked_by == "itself" ? "signed itself out on " + when : "signed out on " + when;
    }
    return "current";
}

// Each computer without a successor heads a chain, followed by those it replaced, latest first:
// with A replaced by B and B by C, the chain is C, then B, A. Chains follow the order of their
// heads in `rows`, with the leftover rows after them.
std::vector<ReplacementChain> replacement_chains(const std::vector<DeviceRow>& rows) {
    std::vector<bool> taken(rows.size(), false);
    std::vector<ReplacementChain> chains;
    auto taken_id = [&](const std::string& id) {
        for (std::size_t k = 0; k < rows.size(); ++k)
            if (taken[k] && rows[k].device_id == id) return true;
        return false;
    };
    for (const DeviceRow& head : rows) {
        if (head.superseded_by) continue;
        ReplacementChain chain{head, {}};
        std::string sought = head.device_id;
        for (;;) {
            // Looks backwards, for a row that names the sought computer as its successor. If two
            // rows name the same one, the first joins the chain and the other is left to the last
            // loop.
            auto it = std::find_if(rows.begin(), rows.end(),
                                   [&](const DeviceRow& r) { return r.superseded_by == sought; });
            // Each pass takes a row not taken before, so the walk ends even if ids repeat.
            if (it == rows.end() || taken_id(it->device_id)) break;
            taken[static_cast<std::size_t>(it - rows.begin())] = true;
            chain.replaced.push_back(*it);
            sought = it->device_id;
        }
        chains.push_back(std::move(chain));
    }
    // Rows that no head led to, such as one whose successor is not in `rows`, get a chain each, so
    // none drops out of the result.
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows[k].superseded_by && !taken_id(rows[k].device_id)) chains.push_back({rows[k], {}});
    return chains;
}

// ---- Archive ownership

namespace {

StoreResult<std::optional<std::string>> set_owner_in(Registry::Conn& conn, std::string_view account,
                                                    std::string_view set_id) {
    auto st = bound(conn, "SELECT device_id FROM set_ownership WHERE account = ?1 AND set_id = ?2", account, set_id);
    if (!st) return tl::unexpected(st.error());
    return first_row(**st, text_of);
}

}  // namespace

// The first claim wins. Repeating one's own claim succeeds without a write, and another computer's
// claim fails with the owner's id.
StoreResult<void> Registry::claim_set(std::string_view account, std::string_view set_id, std::string_view device_id) {
    auto conn = own_conn();
    // Not one transaction: another process's claim in between is refused by the primary key.
    auto owner = set_owner_in(**conn, account, set_id);
    if (!owner) return tl::unexpected(owner.error());
    if (*owner) {
        if (**owner == device_id) return {};
        return store_fail(StoreError::set_belongs_elsewhere(std::string(set_id), std::move(**owner)));
    }
    return bound_run(**conn, "INSERT INTO set_ownership (account, set_id, device_id) VALUES (?1, ?2, ?3)", account,
                     set_id, device_id);
}

StoreResult<std::optional<std::string>> Registry::set_owner(std::string_view account, std::string_view set_id) {
    auto conn = own_conn();
    return set_owner_in(**conn, account, set_id);
}

StoreResult<std::vector<std::string>> Registry::owned_sets(std::string_view account, std::string_view device_id) {
    auto conn = own_conn();
    auto st = bound(**conn, "SELECT set_id FROM set_ownership WHERE account = ?1 AND device_id = ?2", account, device_id);
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, text_of);
}

// Does not ask who the owner is, and succeeds when there is none. Afterwards the next claim_set
// takes the archive, whichever computer makes it.
StoreResult<void> Registry::release_set(std::string_view account, std::string_view set_id) {
    auto conn = own_conn();
    return bound_run(**conn, "DELETE FROM set_ownership WHERE account = ?1 AND set_id = ?2", account, set_id);
}

}  // namespace ostrel
