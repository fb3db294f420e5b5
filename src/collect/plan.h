#pragma once
// The collection plan: for every account, or the one named, what retention drops, which
// chunks stay live, which packs are dead, part dead, too new to judge, pointed at by nothing
// or never finished. It only reads, takes no gate and may be made while the store serves;
// an account whose runs cannot all be read is refused, so that nothing of it is removed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts/handle.h"
#include "records/retention.h"
#include "store/root.h"
#include "store/totals.h"

namespace ostrel::collect {

struct DroppedRun {
    std::string archive;  // set id
    std::string run;      // RunTimeUtc
    friend bool operator==(const DroppedRun&, const DroppedRun&) = default;
};

struct ArchiveSeen {
    std::string set_id;
    std::vector<std::string> run_times;  // every run listed, in list order (not written out)
    std::optional<std::string> newest;
    std::uint64_t runs = 0;
    friend bool operator==(const ArchiveSeen&, const ArchiveSeen&) = default;
};

struct WastedPack {
    std::string pack;
    std::uint64_t live_chunks = 0;
    std::int64_t live_bytes = 0;
    std::int64_t dead_bytes = 0;  // the file's size less live_bytes
    friend bool operator==(const WastedPack&, const WastedPack&) = default;
};

struct AccountPlan {
    std::string id;
    std::string name;
    std::uint64_t runs_kept = 0;
    std::vector<DroppedRun> runs_dropped;
    std::uint64_t live_chunks = 0;
    std::int64_t live_bytes = 0;
    std::uint64_t dead_chunks = 0;
    std::int64_t dead_bytes = 0;
    std::uint64_t packs = 0;
    std::vector<std::string> dead_packs;
    std::int64_t dead_pack_bytes = 0;
    std::uint64_t orphan_packs = 0;
    std::int64_t orphan_bytes = 0;
    std::vector<std::string> leftovers;
    // Unfinished writes in the sets' folders (a run's or a description's `.part` file).
    std::vector<DroppedRun> run_leftovers;  // archive: the set, run: the file's name
    std::int64_t leftover_bytes = 0;
    std::uint64_t part_dead_packs = 0;
    std::int64_t locked_up_bytes = 0;
    std::vector<WastedPack> wasted;
    std::uint64_t packs_within_grace = 0;
    std::vector<std::string> refused;
    std::vector<ArchiveSeen> seen;
    // For each part-dead pack, its live chunks as raw 32-byte names (kept in memory only).
    std::map<std::string, std::vector<ChunkName>> live_lists;
};

struct CollectionPlan {
    std::string root;
    std::string written;  // the moment of the plan, a UTC stamp: also retention's reference
    std::string policy;   // the policy in words
    std::vector<AccountPlan> accounts;
    std::uint64_t grace_hours = 0;
    // The accounts that could not be read at all, each "{name}: {why}": refused in `accounts`,
    // and a problem for the command to report once the others are collected.
    std::vector<std::string> unread;
};

// "keeping every run for 7 days, then daily for 30, ..." or "keeping every run".
[[nodiscard]] std::string policy_words(const RetentionPolicy& policy);

// The plan, judged against the moment it is made. `account` keeps only the accounts whose
// folder or name equals it, ASCII case ignored.
[[nodiscard]] StoreResult<CollectionPlan> plan_collection(const std::filesystem::path& root,
                                                          const accounts::Accounts& accounts, ChunkStore& chunks,
                                                          const RetentionPolicy& policy, std::uint64_t grace_hours,
                                                          const std::optional<std::string>& account);

}  // namespace ostrel::collect
