/*
 * Renders a finished StoreOverview in two forms and looks nothing up itself. For JSON,
 * write_pretty follows the json_record overloads, which nest from the store through its accounts
 * down to single archives. For text, report_text writes a heading, has account_block append each
 * account to the same string in the order given, and adds up the closing totals in that same loop.
 * Labels are cut and padded by character count, not bytes, so that names outside ASCII still line
 * up.
 */
#include "report/report.h"

#include <cmath>

#include <fmt/format.h>

#include "describe/describe.h"
#include "json/json.h"
#include "text/plural.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::report {

// The report's JSON: every member in the order the structs hold them, null for what is not
// known.
constexpr auto json_record(json::Tag<ArchiveOverview>) {
    using namespace ostrel::json;
    using A = ArchiveOverview;
    // This record is used in three places: a computer's archives, an account's unowned ones and
    // the archive inside a waste entry. A member added to the struct stays out of the JSON until
    // it is listed here.
    return record("ArchiveOverview", required("set_id", &A::set_id), required("runs", &A::runs),
                  optional("first_run", &A::first_run), optional("last_run", &A::last_run),
                  optional("files", &A::files), optional("bytes", &A::bytes), optional("chunks", &A::chunks),
                  optional("described", &A::described));
}

constexpr auto json_record(json::Tag<ComputerOverview>) {
    using namespace ostrel::json;
    using C = ComputerOverview;
    return record("ComputerOverview", required("device_id", &C::device_id), required("label", &C::label),
                  optional("group", &C::group), required("support_computer", &C::support_computer),
                  required("enrolled", &C::enrolled), optional("last_run", &C::last_run),
                  optional("days_since_run", &C::days_since_run), required("quiet", &C::quiet),
                  optional("superseded_at", &C::superseded_at), optional("superseded_by", &C::superseded_by),
                  optional("revoked_at", &C::revoked_at), required("signed_itself_out", &C::signed_itself_out),
                  optional("version", &C::version), optional("refused_version", &C::refused_version),
                  optional("refused_since", &C::refused_since), optional("refused_days", &C::refused_days),
                  required("archives", &C::archives));
}

constexpr auto json_record(json::Tag<WasteEntry>) {
    using namespace ostrel::json;
    // The archive stays an object of its own under "archive", so a reader finds the size at
    // archive.bytes and not beside "why".
    return record("WasteEntry", required("archive", &WasteEntry::archive), required("why", &WasteEntry::why),
                  optional("computer", &WasteEntry::computer));
}

constexpr auto json_record(json::Tag<AccountOverview>) {
    using namespace ostrel::json;
    using A = AccountOverview;
    // The JSON carries the unowned list whole. The text has no section for it and shows such an
    // archive only when it is also a waste entry.
    return record("AccountOverview", required("id", &A::id), required("name", &A::name), required("used", &A::used),
                  required("has_credential", &A::has_credential), required("chunks", &A::chunks),
                  required("bytes", &A::bytes), optional("quota_bytes", &A::quota_bytes),
                  required("computers", &A::computers), required("unowned", &A::unowned),
                  required("waste", &A::waste));
}

constexpr auto json_record(json::Tag<StoreOverview>) {
    using namespace ostrel::json;
    using S = StoreOverview;
    return record("StoreOverview", required("root", &S::root), required("written", &S::written),
                  required("quiet_after_days", &S::quiet_after_days), required("sizes_measured", &S::sizes_measured),
                  required("accounts", &S::accounts));
}

namespace {

using text::plural;

// The text cut to n characters, its last one an ellipsis when anything was cut.
std::string clip_chars(std::string_view s, std::size_t n) {
    // A text of exactly n characters comes back uncut. n must be at least 1, since n - 1 would
    // wrap round at 0; the callers here pass 26 and 16.
    if (text::char_count(s) <= n) return std::string(s);
    // The ellipsis takes one of the n places: a label of 30 characters cut to 26 keeps its first
    // 25.
    return std::string(text::first_chars(s, n - 1)) + "\u2026";
}

std::string pad_chars(std::string s, std::size_t n) {
    // Bytes would count an accented letter twice and leave the column short. The test below also
    // keeps n - have from wrapping round when the text is already longer than n; such a text is
    // returned whole.
    std::size_t have = text::char_count(s);
    if (have < n) s.append(n - have, ' ');
    return s;
}

// Without a 'T', find gives npos and substr then keeps the whole text, so a bare date passes
// through unchanged.
std::string date_part(std::string_view t) { return std::string(t.substr(0, t.find('T'))); }

// Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
std::string archive_line(const ArchiveOverview& a) {
    // An unknown size becomes ten blanks, the width of the number it replaces, so the columns
    // after it stay in place.
    std::string size = a.bytes ? fmt::format("{:>10}", describe::size_words(*a.bytes)) : std::string(10, ' ');
    // Nine places for the number and six for " files" make the 15 blanks used when the count is
    // unknown.
    std::string files =
        a.files ? fmt::format("{:>9} files", time_words::group_digits(*a.files)) : std::string(15, ' ');
    std::string span;
    if (a.first_run && a.last_run) span = date_part(*a.first_run) + " to " + date_part(*a.last_run);
    // One run gets a space where the plural has its "s", which keeps the span in the same column.
    return fmt::format("      archive {}  {}  {}  {:>4} run{}  {}\n", a.set_id, size, files, a.runs,
                       a.runs == 1 ? " " : "s", span);
}

std::string state_of(const ComputerOverview& c) {
    // The order decides: a computer both replaced and revoked reads as replaced, and either state
    // hides the age of its last backup.
    if (c.superseded_at) return "replaced " + date_part(*c.superseded_at);
    if (c.revoked_at) return "signed out " + date_part(*c.revoked_at);
    if (!c.days_since_run) return "never backed up";
    if (*c.days_since_run == 0) return "last backup today";
    if (*c.days_since_run == 1) return "last backup yesterday";
    return fmt::format("last backup {} days ago", *c.days_since_run);
}

// An archive without a measured size adds 0, so the sum is the least the waste holds, and 0 when
// nothing was measured.
std::int64_t waste_bytes(const AccountOverview& a) {
    std::int64_t sum = 0;
    for (const auto& w : a.waste) sum += w.archive.bytes.value_or(0);
    return sum;
}

std::string plan_use(const AccountOverview& a) {
    if (!a.has_credential || !a.quota_bytes) return "";
    std::int64_t quota = *a.quota_bytes;
    // This comes before the division below, which a quota of 0 would break.
    if (quota <= 0) return "  -  FULL: this account may store nothing more";
    double p = std::round(static_cast<double>(a.bytes) / static_cast<double>(quota) * 100.0);
    long long percent = std::isnan(p) ? 0 : static_cast<long long>(p);
    // Fullness is judged on the exact bytes and not on the rounded percentage. With a quota of
    // 1,000, 894 bytes read as 89%, 895 round up to 90% and read as nearly full, and 996 read as
    // nearly full at 100%; only 1,000 and above read as FULL.
    if (a.bytes < quota) {
        if (percent < 90) return fmt::format("  -  {}% of {}", percent, describe::size_words(quota));
        return fmt::format("  -  nearly full: {}% of {}", percent, describe::size_words(quota));
    }
    return fmt::format("  -  FULL: {} of {} ({}%)", describe::size_words(a.bytes),
                       describe::size_words(quota), percent);
}

void account_block(std::string& out, const AccountOverview& a) {
    // An account without a folder gets this one line, and its computers and waste are not listed.
    if (!a.used) {
        out += fmt::format("{}  -  has never sent anything\n", a.name);
        return;
    }
    out += fmt::format("{}   {} held in {} chunks{}\n", a.name, describe::size_words(a.bytes),
                       time_words::group_digits(a.chunks), plan_use(a));
    if (!a.has_credential) {
        out += "  NO CREDENTIAL: its credentials were removed, so nothing can sign in to it.  Everything it "
               "stored is kept.  Adding an account of this name gives it back; removing its computers takes it "
               "away.\n";
    }
    if (a.computers.empty()) out += "  no computers enrolled\n";
    for (const auto& c : a.computers) {
        if (!has_no_known_successor(a, c)) continue;  // shown under its replacement
        // Each text is cut before it is padded, so a long label or group cannot push the later
        // columns aside. The device id comes last and is written whole.
        out += "  " + pad_chars(clip_chars(c.label, 26), 26) + "  " +
               pad_chars(clip_chars(c.group.value_or(""), 16), 16) + pad_chars(state_of(c), 20) +
               pad_chars(c.quiet ? "QUIET" : "", 8) + c.device_id + "\n";
        // The earlier computers get one line each and no archive lines; the archives listed
        // further down are those of c alone.
        for (const ComputerOverview* before : replacement_chain(a, c)) {
            out += fmt::format("      took over from {}, replaced {}  {}\n", clip_chars(before->label, 26),
                               before->superseded_at ? date_part(*before->superseded_at) : "", before->device_id);
        }
        if (c.archives.empty()) out += "      no archives ever backed up\n";
        for (const auto& archive : c.archives) out += archive_line(archive);
    }
    if (!a.waste.empty()) {
        out += fmt::format("  {} archive{} that may be waste, holding {}:\n", a.waste.size(), plural(a.waste.size()),
                           describe::size_words(waste_bytes(a)));
        for (const auto& w : a.waste) {
            // The owner's label follows the reason in brackets, and an archive nobody owns gets
            // none.
            out += fmt::format("      {}{}\n", w.why, w.computer ? fmt::format(" ({})", *w.computer) : "");
            out += archive_line(w.archive);
        }
    }
}

}  // namespace

std::string report_text(const StoreOverview& o) {
    std::string out = fmt::format("Ostrel store at {}\n", o.root);
    out += fmt::format("{}.  A computer that has not backed up for {} day{} is called quiet.\n", o.written,
                       o.quiet_after_days, plural(o.quiet_after_days));
    std::uint64_t computers = 0, quiet = 0, waste = 0, full = 0;
    std::int64_t waste_held = 0, held = 0;
    for (const auto& a : o.accounts) {
        out += "\n";
        account_block(out, a);
        for (const auto& c : a.computers) {
            // Counted by the same test account_block uses to give a computer its own line, so one
            // that took over from two others adds 1 and not 3.
            if (has_no_known_successor(a, c)) ++computers;
            if (c.quiet) ++quiet;
        }
        waste += a.waste.size();
        waste_held += waste_bytes(a);
        held += a.bytes;
        // A quota of 0 or less counts as full even with nothing held, which agrees with the
        // wording of plan_use for an account that has a credential.
        if (a.quota_bytes && a.bytes >= *a.quota_bytes) ++full;
    }
    out += fmt::format("\n{} account{}, {} computer{}, {} quiet, {} archive{} that may be waste holding {}, {} held "
                       "in all{}\n",
                       o.accounts.size(), plural(o.accounts.size()), computers, plural(computers), quiet, waste,
                       plural(waste), describe::size_words(waste_held), describe::size_words(held),
                       full > 0 ? fmt::format(", {} full", full) : "");
    return out;
}

std::string report_json(const StoreOverview& o) { return json::write_pretty(o); }

}  // namespace ostrel::report
