#pragma once
// What an account holds: the kept totals of its index, put right from the table when asked,
// the table read whole or by pack, the lengths of any set of chunk names summed, and those
// sums kept in the index's `measured` table so pages and reports can show them again.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "store/account.h"

namespace ostrel {

struct TotalsRecount {
    bool changed = false;
    ChunkTotals kept;
    ChunkTotals counted;
};

struct PackTotal {
    std::string pack;
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    bool operator==(const PackTotal&) const = default;
};

struct IndexedChunk {
    std::string hash;
    std::string pack;
    std::int64_t length = 0;
};

// A chunk's name as raw SHA-256 bytes.
using ChunkName = crypto::Digest;
struct ChunkNameHash {
    std::size_t operator()(const ChunkName& n) const noexcept {
        std::size_t h;
        std::memcpy(&h, n.data(), sizeof h);  // already uniformly spread
        return h;
    }
};
using ChunkNames = std::unordered_set<ChunkName, ChunkNameHash>;

// The kept totals ("chunks" and "bytes" of `meta`; a missing row is 0).
[[nodiscard]] StoreResult<ChunkTotals> account_totals(AccountStore& store);
// Sets the kept totals from the `chunks` table, saying whether they were wrong.
[[nodiscard]] StoreResult<TotalsRecount> recount_totals(AccountStore& store);
// The totals counted from the `chunks` table.
[[nodiscard]] StoreResult<ChunkTotals> count_chunks(AccountStore& store);
// Chunks and bytes per pack the index names, ordered by pack name.
[[nodiscard]] StoreResult<std::vector<PackTotal>> pack_totals(AccountStore& store);
// Every indexed chunk.
[[nodiscard]] StoreResult<std::vector<IndexedChunk>> all_chunks(AccountStore& store);

// How many of the names the index holds, and the sum of their lengths. A set under an eighth
// of the index is looked up name by name; anything larger is found by one pass over the table.
[[nodiscard]] StoreResult<ChunkTotals> chunk_lengths(AccountStore& store, const ChunkNames& names);
// Whether chunk_lengths passes over the whole table for `names` names in an index of `indexed`.
[[nodiscard]] bool chunk_lengths_scans(std::size_t names, std::int64_t indexed);

// Keeps a measure under `key`; rows written more than 90 days ago go at the same time.
[[nodiscard]] StoreResult<void> remember_measure(AccountStore& store, std::string_view key,
                                                 std::int64_t chunks, std::int64_t bytes,
                                                 const Clock& clock = SystemClock::instance());
[[nodiscard]] StoreResult<std::optional<ChunkTotals>> recall_measure(AccountStore& store,
                                                                     std::string_view key);
// True when `key` was not being measured (it is now); false when it already was.
[[nodiscard]] bool begin_measuring(AccountStore& store, std::string_view key);
void end_measuring(AccountStore& store, std::string_view key);

}  // namespace ostrel
