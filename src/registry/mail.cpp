// The letter wishes of accounts and the mail choices of computers.

#include <cstdio>

#include "registry/conn.h"
#include "registry/registry.h"
#include "text/unicode.h"

namespace ostrel {

namespace {

// Stores each account's letter wishes in account_mail and each computer's mail choice in
// device_mail. Reading forgives words it does not know: a strange frequency falls back on `wants`
// and a strange mode on off, while a column of the wrong type still fails the read through
// RowReader. Saving replaces a whole row, so set_account_mail first fetches the time of the last
// letter to carry it over; note_letter_sent is what moves that time on.
constexpr std::string_view kAccountMailColumns =
    "SELECT wants, address, frequency, cc, last_letter_at, days, at, set_by, set_at";

// Uses the json word table of LetterFrequency, the type whose word_of gives the stored text. The
// match is exact, so case counts.
std::optional<LetterFrequency> frequency_of_word(std::string_view word) {
    for (const auto& w : json_words(json::Tag<LetterFrequency>{}))
        if (w.word == word) return w.value;
    return std::nullopt;
}

// A row of the nine columns above. A frequency that is missing or not one of the words (a row
// written before the column existed) follows `wants`.
AccountMailRow read_account_mail(RowReader& r) {
    AccountMailRow row;
    bool wants = r.flag(0);
    row.address = r.text(1);
    auto frequency = r.opt_text(2);
    auto cc = r.opt_text(3);
    row.last_letter_at = r.opt_text(4);
    auto days = r.opt_text(5);
    auto at = r.opt_text(6);
    row.set_by = r.opt_text(7).value_or("");
    row.set_at = r.opt_text(8);
    auto word = frequency ? frequency_of_word(text::trim(*frequency)) : std::nullopt;
    // A known word decides alone. Without one, wants = 1 gives weekly and wants = 0 gives never.
    row.frequency = word ? *word : wants ? LetterFrequency::weekly : LetterFrequency::never;
    if (cc) row.cc = split_address_list(*cc);
    if (days) {
        // Days that do not parse leave row.days as it was and do not fail the row; the hour below
        // is treated alike.
        if (auto d = schedule::parse_days(*days)) row.days = *d;
    }
    if (at) {
        if (auto t = text::parse_hour(*at)) row.at = *t;
    }
    return row;
}

// `first` is the index of the mode column, with the address right after it, so the same code reads
// a plain row and the tail of a join.
DeviceMail read_device_mail(RowReader& r, int first = 0) {
    auto mode = r.text(first);
    DeviceMail mail;
    std::string_view m = text::trim(mode);
    mail.mode = m == "quiet" ? DeviceMailMode::quiet : m == "every" ? DeviceMailMode::every : DeviceMailMode::off;
    mail.address = r.text(first + 1);
    return mail;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

std::vector<std::string> split_address_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one past the end so that the last piece is cut without a separator after it. For "a,;b"
    // the cuts at 1, 2 and 4 give "a", an empty piece that is dropped, and "b".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != ';') continue;
        std::string_view piece = text::trim(text.substr(start, i - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
    return out;
}

StoreResult<std::optional<AccountMailRow>> Registry::account_mail_of(std::string_view account) {
    auto conn = own_conn();
    auto st = bound(**conn, std::string(kAccountMailColumns) + " FROM account_mail WHERE account = ?1", account);
    if (!st) return tl::unexpected(st.error());
    return first_row(**st, read_account_mail);
}

StoreResult<std::vector<std::pair<std::string, AccountMailRow>>> Registry::all_account_mail() {
    auto conn = own_conn();
    auto st = bound(**conn, std::string(kAccountMailColumns) + ", account FROM account_mail");
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, [](RowReader& r) {
        AccountMailRow row = read_account_mail(r);
        // The nine columns take indexes 0 to 8, so the account added to the SELECT is number 9; a
        // new column in kAccountMailColumns would shift it.
        return std::pair(r.text(9), std::move(row));
    });
}

StoreResult<void> Registry::set_account_mail(std::string_view account, const AccountMailRow& row,
                                             std::string_view set_by) {
    auto conn = own_conn();
    // A change of wishes never moves the time of the last letter.
    auto st = bound(**conn, "SELECT last_letter_at FROM account_mail WHERE account = ?1", account);
    if (!st) return tl::unexpected(st.error());
    auto kept = first_row(**st, [](RowReader& r) { return r.opt_text(0); });
    if (!kept) return tl::unexpected(kept.error());
    // The outer optional is empty when the account has no row, the inner one when no letter was
    // noted yet; both become none.
    std::optional<std::string> last_letter_at = kept->value_or(std::nullopt);
    std::optional<std::string> days;
    if (row.days) days = schedule::days_text(*row.days);
    std::optional<std::string> at;
    if (row.at) {
        char buf[32];
        // Hour 7 and minute 5 become "07:05", the text that read_account_mail hands to parse_hour.
        std::snprintf(buf, sizeof buf, "%02u:%02u", row.at->hour, row.at->minute);
        at = buf;
    }
    // REPLACE deletes the old row first, so a column left out here would lose its value. `wants`
    // is derived from the frequency, which keeps the two in step.
    return bound_run(**conn,
                     "INSERT OR REPLACE INTO account_mail (account, wants, address, set_by, set_at, frequency, cc, "
                     "last_letter_at, days, at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     account, row.frequency == LetterFrequency::never ? 0 : 1, row.address, set_by, now_text(),
                     json::word_of(row.frequency), joined(row.cc), last_letter_at, days, at);
}

// An account without a row is left without one, and the call still succeeds.
StoreResult<void> Registry::note_letter_sent(std::string_view account) {
    auto conn = own_conn();
    return bound_run(**conn, "UPDATE account_mail SET last_letter_at = ?1 WHERE account = ?2", now_text(), account);
}

StoreResult<std::optional<DeviceMail>> Registry::device_mail_of(std::string_view device_id) {
    auto conn = own_conn();
    auto st = bound(**conn, "SELECT mode, address FROM device_mail WHERE device_id = ?1", device_id);
    if (!st) return tl::unexpected(st.error());
    return first_row(**st, [](RowReader& r) { return read_device_mail(r); });
}

StoreResult<void> Registry::set_device_mail(std::string_view device_id, DeviceMailMode mode, std::string_view address) {
    auto conn = own_conn();
    return bound_run(**conn, "INSERT OR REPLACE INTO device_mail (device_id, mode, address, set_at) VALUES (?1, ?2, ?3, ?4)",
                     device_id, json::word_of(mode), address, now_text());
}

StoreResult<std::vector<std::pair<DeviceRow, DeviceMail>>> Registry::devices_with_mail() {
    auto conn = own_conn();
    // The device columns must stand in the order that read_device_row expects, indexes 0 to 14,
    // which puts the mode at 15. Only computers with a device_mail row appear, replaced and
    // signed-out ones among them.
    auto st = bound(**conn,
                    "SELECT d.device_id, d.account, d.label, d.enrolled, d.last_seen, d.superseded_by, d.superseded_at, "
                    "d.revoked_at, d.revoked_by, d.version, d.refused_version, d.refused_since, d.refused_at, "
                    "d.computer_group, d.support_computer, m.mode, m.address\n"
                    "FROM device_mail m JOIN devices d ON d.device_id = m.device_id");
    if (!st) return tl::unexpected(st.error());
    return all_rows(**st, [](RowReader& r) {
        DeviceRow device = read_device_row(r);
        return std::pair(std::move(device), read_device_mail(r, 15));
    });
}

}  // namespace ostrel
