/*
 * Deletes an archive, a computer or an account's folder. Files go before the registry rows that
 * name them, so a removal that fails while deleting files leaves its rows behind. remove_archive
 * and remove_computer_archives both work through clear_archive, which adds what it removed to the
 * caller's RemovalSummary. drop_account_dir_if_empty tests whether an account is empty and hands
 * the deletion to let_go_account, which tests again because it is also called directly. Account
 * and set names are checked before they are joined into a path.
 */
#include "collect/removal.h"

#include <system_error>

#include <fmt/format.h>

#include "describe/describe.h"
#include "platform/files.h"
#include "report/measure.h"
#include "store/account.h"
#include "store/gate.h"
#include "store/runs.h"
#include "store/totals.h"

namespace ostrel::collect {

namespace fs = std::filesystem;

namespace {

tl::unexpected<std::string> refuse(std::string why) { return tl::unexpected(std::move(why)); }
tl::unexpected<std::string> refuse(const StoreError& e) { return tl::unexpected(store_error_text(e)); }

// Answers the sentence to show for a bad name, or none when the names will do. Both become path
// components, so this has to run before a path is built from them.
std::optional<std::string> check_names(std::string_view account, std::optional<std::string_view> set_id) {
    if (!is_store_name(account)) return fmt::format("{} is not the name of {} here", account, "an account");
    if (set_id && !is_store_name(*set_id)) return fmt::format("{} is not the name of {} here", *set_id, "an archive");
    return std::nullopt;
}

// A path that cannot be examined counts as no folder, so the callers refuse or skip it.
bool is_folder(const fs::path& p) { return platform::is_folder(p).value_or(false); }

// One archive's runs, folder and ownership row.
Worded<void> clear_archive(AccountStore& store, Registry& registry, std::string_view account, const std::string& set,
                         RemovalSummary& summary) {
    // Measured first, because the run it looks at is deleted below.
    report::NewestRunMeasure measured = report::measure_newest_run(store, set);
    {
        // The gate lives to the end of this block, so the runs are listed and deleted and their
        // folder removed under one hold, while the registry is written after it is let go.
        auto gate = take_gate(store.folder(), kGateWaitCollection);
        if (!gate) return refuse(gate.error());
        auto runs = list_runs(store, set);
        if (!runs) return refuse(runs.error());
        for (const auto& run : *runs) {
            auto removed = delete_run(store, set, run.run_time_utc);
            if (!removed) return refuse(removed.error());
            // A false answer is no failure: the run is left out of the count and the loop goes on.
            if (*removed) ++summary.runs_removed;
        }
        if (auto gone = platform::remove_tree(set_folder(store, set)); !gone)
            return refuse(fmt::format("removing the archive's directory: {}", gone.error().message()));
        // Flushed before the archive is answered removed, so a power cut cannot bring it back.
        if (auto synced = platform::sync_parent(set_folder(store, set)); !synced)
            return refuse(fmt::format("removing the archive's directory: {}", synced.error().message()));
    }
    // Last, so that a failure before this leaves the set owned, and remove_computer_archives still
    // finds it under its computer.
    if (auto released = registry.release_set(account, set); !released) return refuse(released.error());
    ++summary.archives_removed;
    // A missing measure counts as 0. A negative one is raised to 0 as well, since the cast would
    // turn -1 into 18446744073709551615.
    summary.about_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, measured.bytes.value_or(0)));
    return {};
}

// computers.json again after a computer went; best effort.
void rewrite_computers_json(const fs::path& folder, Registry& registry, std::string_view account,
                            std::string_view account_name) {
    auto rows = registry.account_devices(account);
    // The removal is done by now, so if the rows cannot be read the file is left as it was.
    if (!rows) return;
    std::vector<describe::DescribedComputer> described;
    for (const auto& row : *rows) {
        auto owned = registry.owned_sets(account, row.device_id);
        // A computer whose sets cannot be read is still described, with an empty list.
        described.emplace_back(row, owned ? std::move(*owned) : std::vector<std::string>{});
    }
    describe::write_computers_json(folder, account_name, described);
}

}  // namespace

Worded<RemovalSummary> remove_archive(ChunkStore& chunks, const fs::path& root, Registry& registry,
                                    std::string_view account, std::string_view set_id) {
    if (auto bad = check_names(account, set_id)) return refuse(*bad);
    if (!is_folder(root / "accounts" / account / "archives" / set_id)) {
        return refuse(fmt::format("there is no archive {} on {}", set_id, account));
    }
    auto store = chunks.open_account(account);
    if (!store) return refuse(store.error());
    RemovalSummary summary;
    if (auto cleared = clear_archive(**store, registry, account, std::string(set_id), summary); !cleared) {
        return tl::unexpected(cleared.error());
    }
    return summary;
}

// Up to the list of sets this only reads and refuses; after that it clears each set, then drops
// the device rows. A set that fails ends the call with the device rows still there, so the same
// call can be made again to finish.
Worded<RemovedComputer> remove_computer_archives(ChunkStore& chunks, const fs::path& root, Registry& registry,
                                               std::string_view account, std::string_view device_id,
                                               std::string_view account_name) {
    if (auto bad = check_names(account, std::nullopt)) return refuse(*bad);
    auto rows = registry.account_devices(account);
    if (!rows) return refuse(rows.error());
    // Points into rows, which must stay unchanged for as long as row is used.
    const DeviceRow* row = nullptr;
    for (const auto& r : *rows) {
        if (r.device_id == device_id) row = &r;
    }
    if (!row) return refuse(fmt::format("there is no computer {} on {}", device_id, account_name));
    if (!row->superseded_by && !row->revoked_at) {
        return refuse(fmt::format(
            "{} is still current.  Sign it out first, and remove it once its backups have really stopped.",
            row->label));
    }
    // Only the head of a chain can be removed. With C as head and B and A in its replaced list,
    // asking for C takes all three, while asking for B matches no head and is refused below.
    const ReplacementChain* chain = nullptr;
    auto chains = replacement_chains(*rows);
    for (const auto& c : chains) {
        if (c.head.device_id == device_id) chain = &c;
    }
    if (!chain) {
        return refuse(fmt::format("{} was replaced by another computer and folds under it; remove that one instead",
                                  row->label));
    }

    std::vector<std::string> ids{chain->head.device_id};
    for (const auto& r : chain->replaced) ids.push_back(r.device_id);
    // Gathered for the whole chain before the first set is cleared, so a failed registry read
    // refuses the removal while nothing is gone yet.
    std::vector<std::string> sets;
    for (const auto& id : ids) {
        auto owned = registry.owned_sets(account, id);
        if (!owned) return refuse(owned.error());
        sets.insert(sets.end(), owned->begin(), owned->end());
    }

    RemovedComputer out;
    out.computer = chain->head;
    fs::path folder = root / "accounts" / account;
    if (!sets.empty()) {
        auto store = chunks.open_account(account);
        if (!store) return refuse(store.error());
        for (const auto& set : sets) {
            // A set without a folder, as when an earlier try removed the files but could not
            // release the row, just has its row released and adds nothing to the summary. A set
            // whose name is no store name goes the same way and is not joined into a path.
            if (is_store_name(set) && is_folder(folder / "archives" / set)) {
                if (auto cleared = clear_archive(**store, registry, account, set, out.summary); !cleared) {
                    return tl::unexpected(cleared.error());
                }
            } else if (auto released = registry.release_set(account, set); !released) {
                return refuse(released.error());
            }
        }
    }
    // The rows go after the sets, because a repeated call finds the sets through the device ids in
    // these rows.
    if (auto removed = registry.remove_device_rows(account, ids); !removed) return refuse(removed.error());
    // Has to follow the removal of the rows, since it describes whichever rows remain.
    rewrite_computers_json(folder, registry, account, account_name);
    return out;
}

// False means that the folder stays or was not there, and is no error. The credential is tested
// here because let_go_account is not told about it.
Worded<bool> drop_account_dir_if_empty(ChunkStore& chunks, const fs::path& root, Registry& registry,
                                     std::string_view account, bool has_credential) {
    if (has_credential) return false;
    if (!is_store_name(account)) return false;
    fs::path folder = root / "accounts" / account;
    if (!is_folder(folder)) return false;
    auto rows = registry.account_devices(account);
    if (!rows) return refuse(rows.error());
    if (!rows->empty()) return false;
    if (!describe::archive_dirs(folder).empty()) return false;
    auto let_go = let_go_account(chunks, root, registry, account);
    if (!let_go) return tl::unexpected(let_go.error());
    return true;
}

Worded<std::uint64_t> let_go_account(ChunkStore& chunks, const fs::path& root, Registry& registry,
                                   std::string_view account) {
    if (auto bad = check_names(account, std::nullopt)) return refuse(*bad);
    fs::path folder = root / "accounts" / account;
    if (!is_folder(folder)) return refuse(fmt::format("there is no directory for {} here", account));
    auto rows = registry.account_devices(account);
    if (!rows) return refuse(rows.error());
    if (!rows->empty()) {
        return refuse(fmt::format("{} still has {} computer(s); remove them first", account, rows->size()));
    }
    auto archives = describe::archive_dirs(folder);
    if (!archives.empty()) {
        return refuse(fmt::format("{} still has {} archive(s); remove them first", account, archives.size()));
    }
    // Read before the folder goes, and for the report alone: if the account cannot be opened or
    // counted this stays 0 and the removal goes on. The opened store ends with the if, before the
    // account is forgotten.
    std::uint64_t bytes = 0;
    if (auto store = chunks.open_account(account)) {
        if (auto totals = account_totals(**store)) bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totals->bytes));
    }
    // Comes before the deletion, so the chunk store is told to forget the account while its files
    // still exist.
    chunks.forget_account(account);
    if (auto gone = platform::remove_tree(folder); !gone)
        return refuse(fmt::format("removing {}: {}", folder.string(), gone.error().message()));
    if (auto synced = platform::sync_parent(folder); !synced)
        return refuse(fmt::format("removing {}: {}", folder.string(), synced.error().message()));
    return bytes;
}

}  // namespace ostrel::collect
