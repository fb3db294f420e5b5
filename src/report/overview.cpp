/*
 * Builds a picture of the whole store: accounts with credentials come first, then account folders
 * found on disk without them, and each is filled in by look_at_account. There, device rows become
 * computers, archives are handed to their owners or listed as unowned, and the waste list is drawn
 * from both. That order matters, since each step reads what the one before it filled. The
 * functions at the end follow the replacement links between the computers of a finished account.
 */
#include "report/overview.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "describe/describe.h"
#include "json/json.h"
#include "platform/files.h"
#include "report/measure.h"
#include "store/account.h"
#include "store/totals.h"
#include "text/digits.h"
#include "time_words/time_words.h"

namespace ostrel::report {

namespace fs = std::filesystem;

namespace {

// Whole days, rounded down: 172799 seconds ago is 1 day. A time in the future counts as 0 instead
// of wrapping round, and a missing or unreadable time gives no value.
std::optional<std::uint64_t> days_since(const std::optional<std::string>& stored, std::uint64_t now) {
    if (!stored) return std::nullopt;
    auto t = text::read_plus_u64(*stored);
    if (!t) return std::nullopt;
    return *t >= now ? 0 : (now - *t) / 86400;
}

std::optional<std::string> shown(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    return time_words::stored_time_text(*stored);
}

ComputerOverview computer_of(const DeviceRow& row, std::uint64_t now, std::uint64_t quiet_after_days) {
    ComputerOverview c;
    c.device_id = row.device_id;
    c.label = row.label;
    c.group = row.computer_group;
    c.support_computer = row.support_computer;
    c.enrolled = time_words::stored_time_text(row.enrolled);
    c.last_run = shown(row.last_seen);
    c.days_since_run = days_since(row.last_seen, now);
    c.superseded_at = shown(row.superseded_at);
    c.superseded_by = row.superseded_by;
    c.revoked_at = shown(row.revoked_at);
    c.signed_itself_out = row.revoked_by && *row.revoked_by == "itself";
    c.version = row.version;
    c.refused_version = row.refused_version;
    c.refused_since = shown(row.refused_since);
    c.refused_days = days_since(row.refused_since, now);
    // Replaced and revoked computers are not judged for quietness. The others are judged by their
    // last run, or by enrolment when that gives no day count, so a computer that never ran can
    // still turn quiet. The limit is inclusive: with a threshold of 7, day 7 is already quiet.
    if (!row.superseded_by && !row.revoked_at) {
        if (c.days_since_run) {
            c.quiet = *c.days_since_run >= quiet_after_days;
        } else if (auto since_enrolled = days_since(row.enrolled, now)) {
            c.quiet = *since_enrolled >= quiet_after_days;
        }
    }
    return c;
}

// Counts the run files by name without reading them. A folder that cannot be listed gives 0, and
// an error midway ends the loop with the count so far; the error codes keep both from throwing.
std::size_t count_run_files(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".json") && name != "archive.json") ++n;
    }
    return n;
}

ArchiveOverview archive_of(const fs::path& account_folder, const std::string& set_id) {
    ArchiveOverview a;
    a.set_id = set_id;
    fs::path folder = account_folder / "archives" / set_id;
    std::optional<json::Value> doc;
    if (auto bytes = platform::read_file(folder / "archive.json")) {
        if (auto v = json::read<json::Value>(*bytes)) doc = std::move(*v);
    }
    // Without a readable summary the run count comes from the folder itself, and the run times and
    // described bytes stay unset.
    if (!doc) {
        a.runs = count_run_files(folder);
        return a;
    }
    // A value that is not an unsigned number counts as 0 runs; the files are not counted in that
    // case.
    if (const json::Value* v = doc->find("runs")) a.runs = v->as_u64().value_or(0);
    if (const json::Value* v = doc->find("first_run"); v && v->as_string()) a.first_run = *v->as_string();
    if (const json::Value* v = doc->find("last_run"); v && v->as_string()) a.last_run = *v->as_string();
    if (const json::Value* v = doc->find("bytes_described")) a.described = v->as_i64();
    return a;
}

void fill_measure(AccountStore& store, ArchiveOverview& a) {
    NewestRunMeasure m = measure_newest_run(store, a.set_id);
    a.files = m.files;
    a.bytes = m.bytes;
    a.chunks = m.chunks;
}

// Says why a computer's archives count as waste, or gives nothing when they do not. The first
// match wins, so a computer replaced and then silent for 40 days is reported as replaced.
std::optional<std::string> waste_reason(const AccountOverview& account, const ComputerOverview& c) {
    if (!account.has_credential) return "its account's credentials were removed, so nothing can sign in to it";
    if (c.superseded_at) {
        return fmt::format("its computer was replaced on {} and this was not taken over",
                           time_words::stamp_with_ago(*c.superseded_at));
    }
    if (c.revoked_at) {
        std::string when = time_words::stamp_with_ago(*c.revoked_at);
        if (c.signed_itself_out) return fmt::format("its computer signed itself out on {}", when);
        return fmt::format("its computer was signed out on {}", when);
    }
    // The 30 days are fixed here and do not follow the quiet threshold. A computer with no known
    // last run is not caught by this test.
    if (c.days_since_run && *c.days_since_run >= 30) {
        return fmt::format("its computer has not backed up for {} days", *c.days_since_run);
    }
    return std::nullopt;
}

// One account as the look sees it; none when its folder cannot be opened as an account.
StoreResult<std::optional<AccountOverview>> look_at_account(const fs::path& root, const accounts::Accounts& accounts,
                                                             ChunkStore& chunks, Registry& registry,
                                                             AccountOverview account, std::uint64_t now,
                                                             std::uint64_t quiet_after_days, bool measure_sizes) {
    fs::path folder = root / "accounts" / account.id;
    // A failed check counts as no folder; the account is then still listed with its computers, but
    // without archives or totals.
    account.used = platform::is_folder(folder).value_or(false);
    std::shared_ptr<AccountStore> store;
    if (account.used) {
        auto opened = chunks.open_account(account.id);
        if (!opened) {
            // A stray or damaged folder must not take every report, letter and page with it.
            log_target("ostrel_store::report")->warn("the folder {} is not an account this store can open, so it is left out: {}",
                                       folder.string(), store_error_text(opened.error()));
            return std::optional<AccountOverview>();
        }
        store = *opened;
        auto totals = account_totals(*store);
        // From here on, a failed read of totals, devices or owners ends the whole look, unlike a
        // folder that cannot be opened, which drops just its own account.
        if (!totals) return tl::unexpected(totals.error());
        account.chunks = totals->chunks;
        account.bytes = totals->bytes;
    }
    auto rows = registry.account_devices(account.id);
    if (!rows) return tl::unexpected(rows.error());

    std::vector<std::pair<ArchiveOverview, std::optional<std::string>>> archives;
    if (account.used) {
        for (const auto& set : describe::archive_dirs(folder)) {
            auto owner = registry.set_owner(account.id, set);
            if (!owner) return tl::unexpected(owner.error());
            ArchiveOverview a = archive_of(folder, set);
            if (measure_sizes) fill_measure(*store, a);
            archives.emplace_back(std::move(a), std::move(*owner));
        }
    }

    // All computers must be in place before the archives are handed out, or an archive whose owner
    // comes later would be taken for unowned.
    for (const auto& row : *rows) account.computers.push_back(computer_of(row, now, quiet_after_days));
    for (auto& [archive, owner] : archives) {
        bool known = false;
        for (auto& c : account.computers) {
            if (owner && *owner == c.device_id) {
                c.archives.push_back(archive);
                known = true;
            }
        }
        // Covers both an archive with no recorded owner and one whose owner has no device row in
        // this account.
        if (!known) account.unowned.push_back(archive);
    }
    if (auto q = accounts.account_quota(account.id)) {
        // Capped before the cast, so a quota above the signed range becomes the largest signed
        // value and not a negative number.
        account.quota_bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(*q, INT64_MAX));
    }

    // Waste entries are copies, so the archives also stay listed under their computer or as
    // unowned.
    for (const auto& c : account.computers) {
        auto why = waste_reason(account, c);
        if (!why) continue;
        for (const auto& a : c.archives) account.waste.push_back({a, *why, c.label});
    }
    for (const auto& a : account.unowned) account.waste.push_back({a, "no computer owns it", std::nullopt});
    if (store) {
        for (auto& w : account.waste) {
            // Waste is measured even when sizes were not asked for, and tried again when an
            // earlier measurement gave no bytes. Only the copy in the waste list is filled; the
            // archive's other entry stays as it was.
            if (!w.archive.bytes) fill_measure(*store, w.archive);
        }
    }
    return std::optional<AccountOverview>(std::move(account));
}

}  // namespace

StoreResult<StoreOverview> look_over_store(const fs::path& root, const accounts::Accounts& accounts,
                                           ChunkStore& chunks, Registry& registry, std::uint64_t quiet_after_days,
                                           bool measure_sizes) {
    std::int64_t clock = SystemClock::instance().seconds_since_1970();
    // A clock before 1970 is taken as 0, since the cast would otherwise turn it into a huge time
    // and make everything look ancient.
    std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);

    std::vector<AccountOverview> listed;
    for (const auto& named : accounts.all_accounts()) {
        AccountOverview a;
        a.id = named.folder;
        a.name = named.name;
        a.has_credential = true;
        listed.push_back(std::move(a));
    }
    // Fixed before folders are appended, so each folder is compared with the credentialed accounts
    // alone and not with folders added during this loop.
    std::size_t credentialed = listed.size();
    for (const auto& dir : describe::account_dirs(root)) {
        bool known = false;
        for (std::size_t i = 0; i < credentialed && !known; ++i) known = listed[i].id == dir.folder;
        if (known) continue;
        AccountOverview a;
        a.id = dir.folder;
        a.name = dir.name;
        listed.push_back(std::move(a));
    }

    StoreOverview overview;
    overview.root = root.string();
    overview.quiet_after_days = quiet_after_days;
    overview.sizes_measured = measure_sizes;
    for (auto& a : listed) {
        auto looked = look_at_account(root, accounts, chunks, registry, std::move(a), now, quiet_after_days,
                                      measure_sizes);
        if (!looked) return tl::unexpected(looked.error());
        // An empty result means the account's folder could not be opened; it is left out and the
        // look goes on.
        if (*looked) overview.accounts.push_back(std::move(**looked));
    }
    overview.written = time_words::now_utc_stamp();
    return overview;
}

// Follows superseded_by to the last computer known in the account, or returns c itself when there
// is none. The result may refer into account.computers, so it is valid only while that list is
// unchanged.
const ComputerOverview& current_successor(const AccountOverview& account, const ComputerOverview& c) {
    const ComputerOverview* at = &c;
    // The limit ends a loop of replacements. With two computers naming each other, three moves are
    // made from the first, and the second is returned.
    for (std::size_t moves = 0; moves <= account.computers.size(); ++moves) {
        if (!at->superseded_by) break;
        const ComputerOverview* next = nullptr;
        for (const auto& other : account.computers) {
            if (other.device_id == *at->superseded_by) {
                next = &other;
                break;
            }
        }
        if (!next) break;
        at = next;
    }
    return *at;
}

// True as well when a successor is named but has no entry in this account, so a link leading
// nowhere is treated like no link.
bool has_no_known_successor(const AccountOverview& account, const ComputerOverview& c) {
    if (!c.superseded_by) return true;
    for (const auto& other : account.computers) {
        if (other.device_id == *c.superseded_by) return false;
    }
    return true;
}

// Walks the links backwards, nearest predecessor first and without c: if A was replaced by B and B
// by C, the chain for C is B, A. Where several computers name the same successor, the first in the
// list is followed.
std::vector<const ComputerOverview*> replacement_chain(const AccountOverview& account, const ComputerOverview& c) {
    std::vector<const ComputerOverview*> chain;
    const ComputerOverview* at = &c;
    for (;;) {
        const ComputerOverview* found = nullptr;
        for (const auto& other : account.computers) {
            if (other.superseded_by && *other.superseded_by == at->device_id) {
                found = &other;
                break;
            }
        }
        // Compares addresses, so c must be an element of account.computers; given a copy, a loop
        // of replacements would put c's own entry in the chain.
        if (!found || found == &c) break;
        bool seen = false;
        // Stops a loop that does not pass through c, which the address test above cannot notice.
        for (const auto* p : chain) seen = seen || p == found;
        if (seen) break;
        chain.push_back(found);
        at = found;
    }
    return chain;
}

}  // namespace ostrel::report
