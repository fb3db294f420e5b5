#pragma once
// Collection's tools on one account's packs: list the pack files on disk, delete a pack with
// its index rows, remove an unfinished one, and compact a pack into a new one holding only
// the chunks still needed, proven to read back before the old file goes. Callers hold the
// account's gate (the planning, which only lists, excepted).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/account.h"

namespace ostrel {

struct PackFile {
    std::string name;         // the file name without ".pack" or ".pack.part"
    std::uint64_t bytes = 0;  // the file's size
    bool unfinished = false;  // a ".pack.part" file
};

struct CompactedPack {
    std::string pack;  // the new pack's name
    std::int64_t chunks_moved = 0;
    std::int64_t chunks_dropped = 0;
    std::int64_t bytes_moved = 0;
    std::int64_t bytes_freed = 0;
};

// One row of `chunks` as compaction carries it.
struct IndexRow {
    std::string hash;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// The pack files under packs/<xx>/, ordered by name.
[[nodiscard]] StoreResult<std::vector<PackFile>> list_pack_files(AccountStore& store);
// Deletes a pack's rows (keeping the totals) and then its file; answers the rows deleted.
[[nodiscard]] StoreResult<std::int64_t> delete_pack(AccountStore& store, std::string_view pack);
// The same for packs in order, their rows in one transaction that takes pack after pack until
// `until` has passed (at least one), then their files: the rows deleted for each pack taken.
// Rows of many packs spread over most of the index's pages, so one commit for them all
// writes each page once instead of once per pack.
[[nodiscard]] StoreResult<std::vector<std::int64_t>> delete_packs(AccountStore& store,
                                                                  std::span<const std::string> packs,
                                                                  std::chrono::steady_clock::time_point until);
// Removes a pack's unfinished `.pack.part` file; one that is not there is no error. One that a
// writer still holds open is left: false.
[[nodiscard]] StoreResult<bool> remove_pack_part(AccountStore& store, std::string_view pack);
// Moves the chunks of `keep` that the pack holds into a new pack, points the index at it,
// reads every moved chunk back through the index, and only then removes the old file.
[[nodiscard]] StoreResult<CompactedPack> compact_pack(AccountStore& store, std::string_view pack,
                                                      const std::vector<std::string>& keep);
// While collection deletes or rewrites packs, an index of `chunks` by pack lets each find its
// rows without reading the whole table; the index at rest keeps only its primary keys, so it
// is dropped again after. Both are best effort: without it the same statements are slower.
void index_chunks_by_pack(AccountStore& store);
void unindex_chunks_by_pack(AccountStore& store);
// Points the index's rows for these chunks at `pack` again (putting back rows that are gone)
// and recounts the totals, in one transaction.
[[nodiscard]] StoreResult<void> repoint_chunks(AccountStore& store, std::string_view pack,
                                               const std::vector<IndexRow>& rows);

}  // namespace ostrel
