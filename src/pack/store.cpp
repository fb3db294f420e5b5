#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "crypto/crypto.h"
#include "pack/pack.h"
#include "platform/files.h"
#include "store/chunks.h"
#include "store/gate.h"
#include "store/totals.h"

namespace ostrel {

namespace {

StoreResult<void> check_quota(AccountStore& store, const ReceivedPack& pack, std::int64_t quota) {
    std::vector<std::string> hashes;
    hashes.reserve(pack.entries().size());
    for (const auto& e : pack.entries()) hashes.push_back(e.hash);
    auto missing = missing_chunks(store, hashes);
    if (!missing) return tl::unexpected(missing.error());
    std::unordered_set<std::string> lacking;
    for (const auto& h : *missing) lacking.insert(index_hash(h));
    // A new chunk carried twice counts twice: that is what the pack file will take.
    std::int64_t wanted = 0;
    for (const auto& e : pack.entries())
        if (lacking.contains(index_hash(e.hash))) wanted += static_cast<std::int64_t>(e.length);
    auto totals = account_totals(store);
    if (!totals) return tl::unexpected(totals.error());
    if (wanted > 0 && totals->bytes + wanted > quota)
        return store_fail(StoreError::quota_exceeded(totals->bytes, quota, wanted));
    return {};
}

struct Added {
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
};

StoreResult<Added> record_rows(AccountStore& store, const ReceivedPack& pack, const std::string& name) {
    auto index = store.index();
    auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    auto st = index->cached(
        "INSERT OR IGNORE INTO chunks (hash, pack, offset, length) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return db_fail(st.error());
    // In the index's own order, which keeps the inserts of a large pack close together; a
    // stable order, so that of one chunk carried twice the first entry is the one kept.
    std::vector<std::pair<std::string, const PackEntry*>> rows;
    rows.reserve(pack.entries().size());
    for (const auto& e : pack.entries()) rows.emplace_back(index_hash(e.hash), &e);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Added added;
    for (const auto& [hash, entry] : rows) {
        const PackEntry& e = *entry;
        (*st)->bind(1, hash)
            .bind(2, name)
            .bind(3, static_cast<std::int64_t>(e.offset))
            .bind(4, static_cast<std::int64_t>(e.length));
        if (auto r = (*st)->run(); !r) return db_fail(r.error());
        (*st)->reset();
        if (index->db().changes() > 0) {
            ++added.chunks;
            added.bytes += static_cast<std::int64_t>(e.length);
        }
    }
    if (auto r = adjust_totals(*index, added.chunks, added.bytes); !r) return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return added;
}

}  // namespace

StoreResult<std::int64_t> store_pack(AccountStore& store, const ReceivedPack& pack,
                                     std::optional<std::int64_t> quota) {
    auto gate = take_gate(store.folder(), kGateWaitWriter);
    if (!gate) return tl::unexpected(gate.error());
    if (quota) {
        if (auto r = check_quota(store, pack, *quota); !r) return tl::unexpected(r.error());
    }
    const std::string name = crypto::new_id();
    const fs::path path = pack_path(store, name);
    if (auto m = platform::make_folders(path.parent_path()); !m) return io_fail(m.error());
    // Written under `.pack.part`, flushed, named, and the folder flushed: a name answered as
    // stored survives a power cut, and a `.pack` file is always whole.
    if (auto w = platform::write_file_atomic(path, pack.data(), {.temp_suffix = ".part"}); !w)
        return io_fail(w.error());
    auto added = record_rows(store, pack, name);
    if (!added) return tl::unexpected(added.error());
    if (added->chunks == 0) {  // it brought nothing new
        std::error_code ec;
        fs::remove(path, ec);
    }
    return added->chunks;
}

}  // namespace ostrel
