/*
 * Works out what a collection would remove, account by account, and deletes nothing itself. For
 * each account it gathers the chunk names its kept runs need, then makes a tally for every
 * finished pack file, then reads the index once and weighs each row against both. The order
 * matters: the set of names and the tallies must be complete before the index pass, or needed
 * chunks would count as dead. Trouble with a run is recorded as a refusal, and a single refusal
 * empties the account's removal lists at the end.
 */
#include "collect/plan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "collect/index_scan.h"
#include "collect/live_names.h"
#include "collect/retention.h"
#include "crypto/crypto.h"
#include "describe/describe.h"
#include "platform/files.h"
#include "store/account.h"
#include "store/chunks.h"
#include "store/packs.h"
#include "store/runs.h"
#include "store/totals.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::collect {

namespace fs = std::filesystem;

namespace {

// What one finished pack file holds, as the plan works it out.
struct PackTally {
    std::int64_t size = 0;
    bool held_back = false;  // within the grace period: every chunk in it counts as live
    bool named = false;      // a row of the index names it
    // The live figures and names are filled only for packs outside the grace period, since a
    // held-back pack is never sorted into dead or part dead.
    std::uint64_t live_chunks = 0;
    std::int64_t live_bytes = 0;
    std::vector<ChunkName> live_names;
};

void add_name(LiveNames& live, std::string_view hex) {
    if (auto d = crypto::digest_from_hex(hex)) live.insert(*d);
}

// Nothing when the time cannot be read, which the callers take as young whenever there is a grace
// period. A time before 1970 becomes 0, and so very old.
std::optional<std::uint64_t> modified_at(const fs::path& file) {
    auto t = platform::modified_time(file);
    if (!t) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(*t);
    auto s = std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Every row of the chunk index, live or dead, into the plan and its packs' tallies. A row is
// judged a few rows after it is read, its look-up asked for meanwhile, so that the look-ups of
// a large index wait for memory side by side rather than one after another.
StoreResult<void> scan_index(AccountStore& store, const LiveNames& live, std::map<std::string, PackTally, std::less<>>& packs,
                             AccountPlan& plan) {
    // A row waiting to be judged. It holds the digest itself, as the row's texts end with the
    // callback, and a pointer into the map, which stays good because the pass adds and removes no
    // packs.
    struct Pending {
        std::optional<ChunkName> name;
        PackTally* tally;
        std::int64_t length;
    };
    constexpr std::size_t kAhead = 16;
    std::array<Pending, kAhead> pending;
    std::size_t read = 0;
    auto judge = [&](const Pending& p) {
        // A row in a held-back pack is live whatever its name. A row whose pack has no tally is
        // judged by its name alone.
        bool is_live = (p.tally && p.tally->held_back) || (p.name && live.contains(*p.name));
        if (is_live) {
            ++plan.live_chunks;
            plan.live_bytes += p.length;
            if (p.tally && !p.tally->held_back) {
                ++p.tally->live_chunks;
                p.tally->live_bytes += p.length;
                if (p.name) p.tally->live_names.push_back(*p.name);
            }
        } else {
            ++plan.dead_chunks;
            plan.dead_bytes += p.length;
        }
    };
    std::string last_pack;
    PackTally* tally = nullptr;
    bool tally_known = false;
    auto scanned = each_index_row(store, [&](const IndexRowView& row) {
        // Looks the pack up only when it differs from the previous row's, which saves a search for
        // each run of rows in one pack. tally_known forces the look-up for the very first row.
        if (!tally_known || row.pack != last_pack) {
            last_pack.assign(row.pack);
            auto it = packs.find(row.pack);
            tally = it == packs.end() ? nullptr : &it->second;
            tally_known = true;
            // Set for dead rows too: it tells a pack whose chunks are all dead from one the index
            // does not mention.
            if (tally) tally->named = true;
        }
        Pending& slot = pending[read % kAhead];
        // The slot's older row is judged just before it is overwritten: counting from 0, reading
        // row 16 judges row 0.
        if (read >= kAhead) judge(slot);
        slot = Pending{crypto::digest_from_hex(row.hash), tally, row.length};
        if (slot.name) live.prefetch(*slot.name);
        ++read;
    });
    if (!scanned) return scanned;
    // Judges the rows still waiting. After 40 rows, 0 to 23 are done and this does 24 to 39; after
    // only 5 rows it does them all.
    for (std::size_t i = read > kAhead ? read - kAhead : 0; i < read; ++i) judge(pending[i % kAhead]);
    return {};
}

// An account that cannot be opened, or whose packs or index cannot be read, is an error for the
// caller. Trouble with an archive's runs is only noted in refused, so the figures are still worked
// out.
StoreResult<AccountPlan> plan_account(const fs::path& folder, ChunkStore& chunks, const accounts::NamedAccount& named,
                                      const RetentionPolicy& policy, const std::string& reference, std::uint64_t now,
                                      std::uint64_t grace) {
    auto opened = chunks.open_account(named.folder);
    if (!opened) return tl::unexpected(opened.error());
    AccountStore& store = **opened;
    AccountPlan plan;
    plan.id = named.folder;
    plan.name = named.name;

    LiveNames live;
    // Sized once for every chunk the account holds, so that the set never grows in steps.
    if (auto totals = account_totals(store); totals && totals->chunks > 0) {
        live.reserve(static_cast<std::size_t>(totals->chunks));
    }
    for (const auto& set : describe::archive_dirs(folder)) {
        auto survey = survey_runs(store, set);
        if (!survey) {
            plan.refused.push_back(fmt::format("{} would not list its runs: {}", set, store_error_text(survey.error())));
            continue;
        }
        // A run that cannot be read may still need chunks nobody else names: nothing of the
        // account is removed while it is unread.
        for (const auto& u : survey->unreadable)
            plan.refused.push_back(fmt::format("{} {} could not be read as a run, so what it needs is not known", set, u));
        for (const auto& file : survey->leftovers) {
            const fs::path path = set_folder(store, set) / file;
            auto mtime = modified_at(path);
            // A time in the future gives an age of 0 instead of wrapping round to a huge one, so a
            // file with such a time falls within any grace period.
            std::uint64_t age = mtime ? (now > *mtime ? now - *mtime : 0) : 0;
            if (grace != 0 && (!mtime || age < grace)) continue;
            auto size = platform::file_size(path);
            plan.run_leftovers.push_back({set, file});
            plan.leftover_bytes += size ? static_cast<std::int64_t>(*size) : 0;
        }
        const std::vector<SnapshotHeader>* runs = &survey->runs;
        ArchiveSeen seen;
        seen.set_id = set;
        seen.runs = runs->size();
        for (const auto& r : *runs) seen.run_times.push_back(r.run_time_utc);
        // Relies on the survey listing the runs oldest first.
        if (!runs->empty()) seen.newest = runs->back().run_time_utc;
        std::vector<std::size_t> drop = runs_to_drop(policy, seen.run_times, reference);
        std::size_t d = 0;
        for (std::size_t i = 0; i < runs->size(); ++i) {
            const SnapshotHeader& run = (*runs)[i];
            // Walks the runs and the indexes to drop side by side, which needs the indexes in
            // ascending order. With four runs and 0 and 2 to drop, runs 1 and 3 are kept and their
            // chunks go into the live set.
            if (d < drop.size() && drop[d] == i) {
                plan.runs_dropped.push_back({set, run.run_time_utc});
                ++d;
                continue;
            }
            ++plan.runs_kept;
            for (const auto& h : run.manifest_chunks) add_name(live, h);
            for (const auto& h : run.reference_chunks) add_name(live, h);
            // What a kept run depends on must be fully known. If it cannot be told, the live set
            // is incomplete, so the account is refused.
            if (auto g = reference_chunk_names(store, run); !g) {
                plan.refused.push_back(fmt::format("{} {} would not say what it depends on: {}", set,
                                                   run.run_time_utc, store_error_text(g.error())));
            } else {
                live.insert(*g);
            }
        }
        plan.seen.push_back(std::move(seen));
    }

    auto files = list_pack_files(store);
    if (!files) return tl::unexpected(files.error());
    std::map<std::string, PackTally, std::less<>> packs;
    for (const auto& f : *files) {
        auto mtime = modified_at(f.unfinished ? pack_part_path(store, f.name) : pack_path(store, f.name));
        std::uint64_t age = mtime ? (now > *mtime ? now - *mtime : 0) : 0;
        bool young = grace != 0 && (!mtime || age < grace);
        auto size = static_cast<std::int64_t>(f.bytes);
        if (f.unfinished) {
            if (young) {
                ++plan.packs_within_grace;
            } else {
                plan.leftovers.push_back(f.name);
                plan.leftover_bytes += size;
            }
            // An unfinished file gets no tally and is not counted in plan.packs.
            continue;
        }
        ++plan.packs;
        if (young) ++plan.packs_within_grace;
        PackTally& t = packs[f.name];
        t.size = size;
        t.held_back = young;
    }

    if (auto scanned = scan_index(store, live, packs, plan); !scanned) return tl::unexpected(scanned.error());

    for (auto& [name, t] : packs) {
        if (t.held_back) continue;
        // No live chunk is left, so the whole file can go, with or without rows in the index.
        if (t.live_chunks == 0) {
            plan.dead_packs.push_back(name);
            plan.dead_pack_bytes += t.size;
            if (!t.named) {
                ++plan.orphan_packs;
                plan.orphan_bytes += t.size;
            }
            continue;
        }
        // Everything in the file outside its live chunks counts as waste. A pack without any is
        // left out of the lists.
        std::int64_t waste = t.size - t.live_bytes;
        if (waste > 0) {
            ++plan.part_dead_packs;
            plan.locked_up_bytes += waste;
            plan.wasted.push_back({name, t.live_chunks, t.live_bytes, waste});
            plan.live_lists.emplace(name, std::move(t.live_names));
        }
    }
    std::sort(plan.dead_packs.begin(), plan.dead_packs.end());
    // Most waste first; packs with equal waste keep the name order they came in from the map.
    std::stable_sort(plan.wasted.begin(), plan.wasted.end(),
                     [](const WastedPack& a, const WastedPack& b) { return a.dead_bytes > b.dead_bytes; });

    // One refusal is enough to clear every list of files to remove, with the sizes that go with
    // them, so that neither the totals nor the later steps count on removing them. The chunk
    // counts stay for the report.
    if (!plan.refused.empty()) {
        plan.dead_packs.clear();
        plan.leftovers.clear();
        plan.run_leftovers.clear();
        plan.wasted.clear();
        plan.live_lists.clear();
        plan.dead_pack_bytes = plan.orphan_bytes = plan.leftover_bytes = plan.locked_up_bytes = 0;
        plan.orphan_packs = plan.part_dead_packs = 0;
    }
    return plan;
}

}  // namespace

std::string policy_words(const RetentionPolicy& p) {
    if (!p.prune) return "keeping every run";
    return fmt::format("keeping every run for {} days, then daily for {}, weekly for {} weeks, monthly for {} months, "
                       "yearly for {} years",
                       p.keep_all_days, p.daily_days, p.weekly_weeks, p.monthly_months, p.yearly_years);
}

StoreResult<CollectionPlan> plan_collection(const fs::path& root, const accounts::Accounts& accounts,
                                            ChunkStore& chunks, const RetentionPolicy& policy,
                                            std::uint64_t grace_hours, const std::optional<std::string>& account) {
    // One reading of the clock serves the whole plan, both for the ages of files and as the
    // reference time of the retention policy.
    std::int64_t clock = SystemClock::instance().seconds_since_1970();
    std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
    CollectionPlan plan;
    plan.root = root.string();
    plan.written = time_words::stored_time_text(std::to_string(now));
    plan.policy = policy_words(policy);
    plan.grace_hours = grace_hours;
    // 24 hours become 86400 seconds. A number too large to multiply is held at the maximum,
    // because wrapping round could give a short grace period and expose packs just written.
    const std::uint64_t grace = grace_hours > std::numeric_limits<std::uint64_t>::max() / 3600
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : grace_hours * 3600;

    std::string wanted = account ? text::ascii_lower(*account) : std::string();
    for (const auto& named : accounts.all_accounts()) {
        // An account can be asked for by its folder or by its name, in either case of ASCII
        // letters.
        if (account && text::ascii_lower(named.folder) != wanted && text::ascii_lower(named.name) != wanted) continue;
        fs::path folder = root / "accounts" / named.folder;
        // An account without a folder has nothing to plan and does not appear in the result.
        if (!platform::is_folder(folder).value_or(false)) continue;
        auto planned = plan_account(folder, chunks, named, policy, plan.written, now, grace);
        if (!planned) {
            // One account that cannot be read (its index damaged, its packs unlisted) stops
            // only its own collection: it is named, nothing of it is removed, and the others
            // are collected still.
            AccountPlan failed;
            failed.id = named.folder;
            failed.name = named.name;
            failed.refused.push_back(fmt::format("it could not be read: {}", store_error_text(planned.error())));
            plan.unread.push_back(fmt::format("{}: {}", named.name, store_error_text(planned.error())));
            plan.accounts.push_back(std::move(failed));
            continue;
        }
        plan.accounts.push_back(std::move(*planned));
    }
    return plan;
}

}  // namespace ostrel::collect
