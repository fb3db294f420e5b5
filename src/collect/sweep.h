#pragma once
// Carrying out a plan. The sweep drops the planned runs, brings archive.json up to date,
// deletes dead packs and removes unfinished pack files; the compaction rewrites packs that
// are mostly waste. Both act only under the account's gate and only after checking that the
// account still looks as it did when the plan was made, so a run posted meanwhile stops
// the account (its chunks are never touched) and the next collection picks up the rest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collect/plan.h"
#include "store/account.h"
#include "store/root.h"

namespace ostrel::collect {

struct AccountSweep {
    std::string name;
    std::uint64_t runs_dropped = 0;
    std::uint64_t packs_deleted = 0;
    std::uint64_t chunks_forgotten = 0;
    std::uint64_t leftovers_removed = 0;
    std::int64_t bytes_freed = 0;
    std::optional<std::string> left_alone;
    friend bool operator==(const AccountSweep&, const AccountSweep&) = default;
};

struct SweepResult {
    std::vector<AccountSweep> accounts;
};

struct AccountCompaction {
    std::string name;
    std::uint64_t packs = 0;
    std::uint64_t chunks_moved = 0;
    std::uint64_t chunks_dropped = 0;
    std::int64_t bytes_moved = 0;
    std::int64_t bytes_freed = 0;
    std::vector<std::string> refusals;
    std::optional<std::string> left_alone;
    friend bool operator==(const AccountCompaction&, const AccountCompaction&) = default;
};

struct CompactionResult {
    std::uint32_t over_percent = 0;
    std::vector<AccountCompaction> accounts;
};

// None when the account's archives and runs are still those of `seen` (runs gone since are
// no reason); otherwise why not.
[[nodiscard]] std::optional<std::string> recheck_plan(AccountStore& store, const std::vector<ArchiveSeen>& seen);

[[nodiscard]] StoreResult<SweepResult> sweep_collection(const std::filesystem::path& root, ChunkStore& chunks,
                                                        const CollectionPlan& plan);

// Without `act`, only says what it would rewrite.
[[nodiscard]] StoreResult<CompactionResult> compact_packs(const std::filesystem::path& root, ChunkStore& chunks,
                                                          const CollectionPlan& plan, std::uint32_t over_percent,
                                                          bool act);

}  // namespace ostrel::collect
