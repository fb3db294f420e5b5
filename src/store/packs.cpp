/*
 * Lists, deletes and compacts an account's pack files while keeping the index's `chunks` rows in
 * step with them. Rows that name a file are committed away before the file is removed, so a stop
 * in between leaves a file without rows and not rows without a file. Compaction joins the pieces:
 * it copies the kept chunks into a new pack, moves the rows, reads every moved chunk back and only
 * then removes the old file, or restores the old rows through repoint_chunks. Nothing here takes
 * the account's gate, so a collection has to hold it around these calls.
 */
#include "store/packs.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "store/chunks.h"
#include "store/pack_writer.h"
#include "text/unicode.h"

namespace ostrel {

namespace {

// A rewritten pack has always been made 0644 exactly, whatever the umask.
constexpr unsigned kCompactedPackMode = 0644;

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Whether the bytes are the chunk the hash names, either case of hex digits.
bool holds(std::string_view hash, std::string_view bytes) {
    // A hash that does not parse as a digest counts as not held, so callers treat it like damaged
    // bytes.
    auto want = crypto::digest_from_hex(hash);
    return want && *want == crypto::sha256(bytes);
}

StoreResult<void> remove_if_there(const fs::path& path) {
    forget_open_pack(path);
    if (auto r = platform::remove_name(path); !r) return io_fail(r.error());
    return {};
}

StoreResult<std::vector<IndexRow>> pack_rows(AccountStore& store, std::string_view pack) {
    auto index = store.index();
    // By offset, so that a compaction reads the old file front to back and lays the kept chunks
    // out in the same order.
    auto st = index->cached("SELECT hash, offset, length FROM chunks WHERE pack = ?1 ORDER BY offset");
    if (!st) return db_fail(st.error());
    (*st)->bind(1, pack);
    std::vector<IndexRow> rows;
    for (;;) {
        auto more = (*st)->step();
        if (!more) return db_fail(more.error());
        if (!*more) break;
        rows.push_back({(*st)->text(0), (*st)->int64(1), (*st)->int64(2)});
    }
    (*st)->reset();
    return rows;
}

// Points the kept rows at the new pack and drops what is left in the old one, in one
// transaction: the number of old rows dropped.
StoreResult<std::int64_t> move_rows(AccountStore& store, std::string_view old_pack,
                                    const std::string& new_pack, const std::vector<IndexRow>& moved) {
    auto index = store.index();
    auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    // The hash alone finds the row, because the index keeps one row per hash.
    auto st = index->cached("UPDATE chunks SET pack = ?1, offset = ?2, length = ?3 WHERE hash = ?4");
    if (!st) return db_fail(st.error());
    for (const auto& row : moved) {
        (*st)->bind(1, new_pack).bind(2, row.offset).bind(3, row.length).bind(4, row.hash);
        if (auto r = (*st)->run(); !r) return db_fail(r.error());
        (*st)->reset();
    }
    // Has to follow the updates: the kept rows name the new pack by now, so only the unwanted ones
    // are still under the old name. Of 5 rows with 3 kept, this drops 2.
    auto dropped = drop_pack(*index, old_pack);
    if (!dropped) return tl::unexpected(dropped.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return dropped->chunks;
}

}  // namespace

StoreResult<std::vector<PackFile>> list_pack_files(AccountStore& store) {
    std::vector<PackFile> files;
    const fs::path packs = store.folder() / "packs";
    auto folders = platform::list_folder(packs);
    // A `packs` folder that cannot be listed is a failure, not an empty store: a caller must not
    // take it to mean that there are no packs.
    if (!folders) return io_fail(folders.error());
    for (const auto& folder : *folders) {
        const fs::path at = packs / folder.name;
        // A link to a folder counts as the folder.
        if (folder.kind != platform::FileKind::folder &&
            (folder.kind != platform::FileKind::link || !platform::is_folder(at).value_or(false)))
            continue;
        auto entries = platform::list_folder(at);
        if (!entries) return io_fail(entries.error());
        for (const auto& entry : *entries) {
            const std::string& file = entry.name;
            if (!text::is_valid_utf8(file)) continue;
            bool unfinished = ends_with(file, ".pack.part");
            if (!unfinished && !ends_with(file, ".pack")) continue;
            // 10 and 5 are the lengths of the two endings: `abcd.pack.part` has 14 characters and
            // leaves `abcd`.
            std::string stem = file.substr(0, file.size() - (unfinished ? 10 : 5));
            // A pack lies in the folder named by its first two characters: `abcd.pack` counts in
            // `ab` and is passed over in `cd`. The length test rules out `a.pack` in a folder `a`,
            // where the comparison alone would match.
            if (stem.size() < 2 || !is_store_name(stem) || folder.name != stem.substr(0, 2)) continue;
            // A file whose size cannot be read is still listed, with size 0.
            files.push_back({std::move(stem), platform::file_size(at / file).value_or(0), unfinished});
        }
    }
    // A pack and a `.part` of the same name compare equal, and the stable sort leaves them in the
    // order the folder gave.
    std::stable_sort(files.begin(), files.end(),
                     [](const PackFile& a, const PackFile& b) { return a.name < b.name; });
    return files;
}

StoreResult<std::int64_t> delete_pack(AccountStore& store, std::string_view pack) {
    std::int64_t dropped = 0;
    {
        auto index = store.index();
        auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
        if (!tx) return db_fail(tx.error());
        auto gone = drop_pack(*index, pack);
        if (!gone) return tl::unexpected(gone.error());
        if (auto r = tx->commit(); !r) return db_fail(r.error());
        dropped = gone->chunks;
    }
    // An error from here means that the rows are already gone and only the file is left.
    if (auto r = remove_if_there(pack_path(store, pack)); !r) return tl::unexpected(r.error());
    return dropped;
}

// Answers one count for each pack dealt with, in the order of `packs`. The answer may be shorter
// than `packs`, and the caller has to pass the rest again.
StoreResult<std::vector<std::int64_t>> delete_packs(AccountStore& store, std::span<const std::string> packs,
                                                   std::chrono::steady_clock::time_point until) {
    std::vector<std::int64_t> dropped;
    if (packs.empty()) return dropped;
    {
        // One transaction covers the whole batch, so its rows go together or not at all and no
        // file is touched before the commit.
        auto index = store.index();
        auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
        if (!tx) return db_fail(tx.error());
        for (const auto& pack : packs) {
            auto gone = drop_pack(*index, pack);
            if (!gone) return tl::unexpected(gone.error());
            dropped.push_back(gone->chunks);
            // Looked at after each drop, so even a deadline already past lets one pack through. If
            // time runs out during the second of 5 packs, two counts come back and three packs
            // stay as they were.
            if (std::chrono::steady_clock::now() >= until) break;
        }
        if (auto r = tx->commit(); !r) return db_fail(r.error());
    }
    // Runs over the counts and not over `packs`: a pack past the deadline still has its rows and
    // must keep its file.
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        if (auto r = remove_if_there(pack_path(store, packs[i])); !r) return tl::unexpected(r.error());
    }
    return dropped;
}

// True means that the `.part` is gone, removed here or absent to begin with. False means that a
// live writer holds it and it was left alone.
StoreResult<bool> remove_pack_part(AccountStore& store, std::string_view pack) {
    // A pack is written under this name before its writer takes the gate: the writer's lock on
    // the file tells it apart from the leftover of a writer that died.
    const fs::path part = pack_part_path(store, pack);
    auto lock = platform::FileLock::try_lock_existing(part);
    if (!lock) {
        if (platform::FileLock::is_held(lock.error())) return false;
        if (lock.error() == std::errc::no_such_file_or_directory) return true;
        return io_fail(lock.error());
    }
    // The lock is held until the function returns, so the file is removed under it. A writer that
    // had just created the file then finds it locked or removed, and PartFile::create tries again.
    if (auto r = remove_if_there(part); !r) return tl::unexpected(r.error());
    return true;
}

StoreResult<CompactedPack> compact_pack(AccountStore& store, std::string_view pack,
                                        const std::vector<std::string>& keep) {
    if (keep.empty())
        return store_fail(StoreError::compaction_refused(
            "nothing in it is worth keeping, so it is for deleting rather than rewriting"));
    // Names compared as the index keeps them, so a name written in capitals is the same chunk.
    std::unordered_set<std::string> wanted;
    for (const auto& k : keep) wanted.insert(index_hash(k));
    const fs::path old_path = pack_path(store, pack);
    // Used only to report the bytes freed, so a size that cannot be read does not stop the
    // compaction.
    const auto old_bytes = static_cast<std::int64_t>(platform::file_size(old_path).value_or(0));

    auto rows = pack_rows(store, pack);
    if (!rows) return tl::unexpected(rows.error());
    std::vector<IndexRow> kept;
    // Names in `keep` that this pack has no row for are ignored; the call is refused only when
    // none of them match.
    for (const auto& row : *rows)
        if (wanted.contains(index_hash(row.hash))) kept.push_back(row);
    if (kept.empty())
        return store_fail(StoreError::compaction_refused(
            "the index says it holds none of the chunks it was asked to keep"));

    // The new pack is put together in memory, so a compaction needs room for all the kept chunks
    // at once. Nothing is written until each of them has been read and checked.
    std::string contents;
    std::vector<IndexRow> moved;
    {
        auto old_file = platform::File::open_read(old_path);
        if (!old_file) return io_fail(old_file.error());
        std::string bytes;
        for (const auto& row : kept) {
            bytes.resize(static_cast<std::size_t>(row.length));
            if (auto r = old_file->read_at(static_cast<std::uint64_t>(row.offset), bytes.data(), bytes.size()); !r)
                return io_fail(r.error());
            if (!holds(row.hash, bytes))
                return store_fail(StoreError::compaction_refused(fmt::format(
                    "{} does not hold what the index says it does - {} reads back as something else, "
                    "so nothing was moved.  Verify this store",
                    pack, row.hash)));
            // The new offset is the length gathered so far, so this comes before the append. Kept
            // chunks of 100 and 50 bytes at offsets 0 and 300 move to 0 and 100.
            moved.push_back({row.hash, static_cast<std::int64_t>(contents.size()), row.length});
            contents += bytes;
        }
    }

    // States 1 and 2 of the pack writer: a new pack, named, that no row points at yet.
    const std::string new_pack = crypto::new_id();
    const fs::path new_path = pack_path(store, new_pack);
    {
        auto part = PartFile::written(store, new_pack, contents, kCompactedPackMode);
        if (!part) return io_fail(part.error());
        if (auto r = part->publish(); !r) return tl::unexpected(r.error());
    }
    auto dropped = move_rows(store, pack, new_pack, moved);
    if (!dropped) return tl::unexpected(dropped.error());

    // Prove every moved chunk reads back through the index before the old file goes.
    for (const auto& row : moved) {
        // Read by hash through the index and not from `contents`, so the moved row and the new
        // file are tested together.
        auto back = read_chunk(store, row.hash);
        std::string reason;
        if (!back && back.error().kind() == StoreError::Kind::ChunkDamaged) reason = "it reads back as something else";
        else if (!back) reason = back.error().message();
        else if (!holds(row.hash, *back)) reason = "it reads back as something else";
        else continue;
        // Takes all the old rows and not just the moved ones, since move_rows also dropped the
        // unwanted ones. Their offsets still hold because the old file is untouched. This comes
        // before the new file is removed, and a failure returns with that file in place, as rows
        // may still point into it.
        if (auto r = repoint_chunks(store, pack, *rows); !r) return tl::unexpected(r.error());
        (void)platform::remove_name(new_path);
        return store_fail(StoreError::compaction_refused(fmt::format(
            "{} would not read back out of the new pack ({}), so the index was pointed at {} again "
            "and nothing was removed",
            row.hash, reason, pack)));
    }

    if (auto r = remove_if_there(old_path); !r) return tl::unexpected(r.error());
    CompactedPack done;
    done.pack = new_pack;
    done.chunks_moved = static_cast<std::int64_t>(moved.size());
    done.chunks_dropped = *dropped;
    for (const auto& row : moved) done.bytes_moved += row.length;
    // An old file of 1000 bytes with 600 moved frees 400. With an old size of 0, because it could
    // not be read, the difference is -600 and is reported as 0.
    done.bytes_freed = std::max<std::int64_t>(0, old_bytes - done.bytes_moved);
    return done;
}

// The index only speeds up finding rows by pack. Queries give the same rows without it, so a
// failure to make it is ignored.
void index_chunks_by_pack(AccountStore& store) {
    (void)store.index()->db().exec("CREATE INDEX IF NOT EXISTS chunks_by_pack_for_collection ON chunks (pack)");
}

void unindex_chunks_by_pack(AccountStore& store) {
    (void)store.index()->db().exec("DROP INDEX IF EXISTS chunks_by_pack_for_collection");
}

StoreResult<void> repoint_chunks(AccountStore& store, std::string_view pack, const std::vector<IndexRow>& rows) {
    auto index = store.index();
    auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    // Rows that still exist are pointed back and rows already dropped are inserted again, so it
    // does not matter how many of them the move left behind.
    auto st = index->cached(
        "INSERT INTO chunks (hash, pack, offset, length) VALUES (?4, ?1, ?2, ?3) "
        "ON CONFLICT(hash) DO UPDATE SET pack = ?1, offset = ?2, length = ?3");
    if (!st) return db_fail(st.error());
    for (const auto& row : rows) {
        (*st)->bind(1, pack).bind(2, row.offset).bind(3, row.length).bind(4, row.hash);
        if (auto r = (*st)->run(); !r) return db_fail(r.error());
        (*st)->reset();
    }
    // Inside the transaction, so that the totals are committed together with the rows they count.
    if (auto r = fill_totals(*index); !r) return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return {};
}

}  // namespace ostrel
