/*
 * Counts an account's chunks and bytes through its database index. The kept totals in `meta` give
 * a quick answer, and a recount sets them again from the `chunks` table. To sum the lengths for a
 * set of names, chunk_lengths reads the kept chunk count first and then picks single lookups or a
 * pass over the table. Finished sums can be stored under a key in `measured`, while a set of keys
 * held by the store marks the ones being worked out.
 */
#include "store/totals.h"

#include <algorithm>
#include <limits>

namespace ostrel {

namespace {

// Serves both as the number of names per lookup round and as the LIMIT of the scan, whose end test
// relies on comparing with the same number.
constexpr std::int64_t kBatch = 20000;
constexpr std::int64_t kMeasureLife = 7776000;  // 90 days

// Takes an index the caller already has, so recount_totals can read the totals before and after
// its refill inside one transaction.
StoreResult<ChunkTotals> kept_totals(Index& index) {
    auto chunks = meta_value(index, "chunks");
    if (!chunks) return tl::unexpected(chunks.error());
    auto bytes = meta_value(index, "bytes");
    if (!bytes) return tl::unexpected(bytes.error());
    return ChunkTotals{*chunks, *bytes};
}

// Runs a statement over its rows, handing each to `row`; the statement is left reset.
template <class F>
StoreResult<void> each_row(db::Statement& st, F&& row) {
    for (;;) {
        auto more = st.step();
        if (!more) return db_fail(more.error());
        if (!*more) break;
        row(st);
    }
    st.reset();
    return {};
}

// Works in rounds of at most kBatch names, taking the index and a read transaction anew for each:
// 45000 names make rounds of 20000, 20000 and 5000. Names the index lacks add nothing. The rounds
// are separate reads, so the sum need not match one single state of the table.
StoreResult<ChunkTotals> look_up_lengths(AccountStore& store, const ChunkNames& names) {
    std::vector<ChunkName> sorted(names.begin(), names.end());
    // Sorted names make neighbouring lookups land near each other in an index ordered by hash.
    std::sort(sorted.begin(), sorted.end());
    ChunkTotals sum;
    char hex[64];
    for (std::size_t from = 0; from < sorted.size(); from += kBatch) {
        auto index = store.index();
        auto reading = db::Transaction::begin(index->db(), db::Transaction::Kind::Deferred);
        if (!reading) return db_fail(reading.error());
        auto st = index->cached("SELECT length FROM chunks WHERE hash = ?1");
        if (!st) return db_fail(st.error());
        std::size_t to = std::min(sorted.size(), from + static_cast<std::size_t>(kBatch));
        for (std::size_t i = from; i < to; ++i) {
            // The buffer holds exactly 64 digits and no terminator, so the view below must be
            // given its length.
            crypto::to_hex_into(sorted[i], hex);
            (*st)->bind(1, std::string_view(hex, sizeof hex));
            auto row = (*st)->step();
            if (!row) return db_fail(row.error());
            if (*row) {
                ++sum.chunks;
                sum.bytes += (*st)->int64(0);
            }
            (*st)->reset();
        }
    }
    return sum;
}

// Pages through the table by rowid, each round starting after the last row seen, so no round
// rereads earlier rows.
StoreResult<ChunkTotals> scan_lengths(AccountStore& store, const ChunkNames& names) {
    ChunkTotals sum;
    std::int64_t last = 0;
    for (;;) {
        auto index = store.index();
        auto st = index->cached(
            "SELECT rowid, hash, length FROM chunks WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
        if (!st) return db_fail(st.error());
        (*st)->bind(1, last).bind(2, kBatch);
        std::int64_t rows = 0;
        auto r = each_row(**st, [&](db::Statement& s) {
            ++rows;
            last = s.int64(0);
            // A hash that does not parse as a digest is passed over, but its row still counts
            // towards `rows`, or the loop could end too early.
            auto name = crypto::digest_from_hex(s.text_view(1));
            if (name && names.contains(*name)) {
                ++sum.chunks;
                sum.bytes += s.int64(2);
            }
        });
        if (!r) return tl::unexpected(r.error());
        // A short round means the end of the table. With exactly 40000 rows a third round finds
        // none and stops.
        if (rows < kBatch) break;
    }
    return sum;
}

}  // namespace

StoreResult<ChunkTotals> account_totals(AccountStore& store) {
    auto index = store.index();
    return kept_totals(*index);
}

StoreResult<TotalsRecount> recount_totals(AccountStore& store) {
    auto index = store.index();
    // Immediate takes the write lock before the first read, so no other writer can change the
    // table between the old totals and the recount. The early returns below skip the commit.
    auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    auto kept = kept_totals(*index);
    if (!kept) return tl::unexpected(kept.error());
    if (auto r = fill_totals(*index); !r) return tl::unexpected(r.error());
    auto counted = kept_totals(*index);
    if (!counted) return tl::unexpected(counted.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return TotalsRecount{*kept != *counted, *kept, *counted};
}

StoreResult<ChunkTotals> count_chunks(AccountStore& store) {
    auto index = store.index();
    // SUM over no rows is NULL, which COALESCE turns into 0 for an empty table.
    auto st = index->cached("SELECT COUNT(*), COALESCE(SUM(length), 0) FROM chunks");
    if (!st) return db_fail(st.error());
    ChunkTotals t;
    auto r = each_row(**st, [&](db::Statement& s) { t = {s.int64(0), s.int64(1)}; });
    if (!r) return tl::unexpected(r.error());
    return t;
}

StoreResult<std::vector<PackTotal>> pack_totals(AccountStore& store) {
    auto index = store.index();
    auto st = index->cached(
        "SELECT pack, COUNT(*), COALESCE(SUM(length), 0) FROM chunks GROUP BY pack ORDER BY pack");
    if (!st) return db_fail(st.error());
    std::vector<PackTotal> out;
    auto r = each_row(**st, [&](db::Statement& s) {
        out.push_back({s.text(0), s.int64(1), s.int64(2)});
    });
    if (!r) return tl::unexpected(r.error());
    return out;
}

// Loads the whole table into memory in no promised order.
StoreResult<std::vector<IndexedChunk>> all_chunks(AccountStore& store) {
    auto index = store.index();
    auto st = index->cached("SELECT hash, pack, length FROM chunks");
    if (!st) return db_fail(st.error());
    std::vector<IndexedChunk> out;
    auto r = each_row(**st, [&](db::Statement& s) {
        out.push_back({s.text(0), s.text(1), s.int64(2)});
    });
    if (!r) return tl::unexpected(r.error());
    return out;
}

bool chunk_lengths_scans(std::size_t names, std::int64_t indexed) {
    constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
    // Clamps before multiplying so that the product cannot overflow and still fits the signed
    // comparison below.
    std::uint64_t eight = names > max / 8 ? max : static_cast<std::uint64_t>(names) * 8;
    // With 1000 chunks indexed, 124 names give 992 and are looked up, while 125 give 1000 and
    // cause a scan.
    return !(static_cast<std::int64_t>(eight) < indexed);
}

StoreResult<ChunkTotals> chunk_lengths(AccountStore& store, const ChunkNames& names) {
    auto totals = account_totals(store);
    if (!totals) return tl::unexpected(totals.error());
    // The kept count decides just the way taken; the lengths summed come from the table either
    // way.
    if (chunk_lengths_scans(names.size(), totals->chunks)) return scan_lengths(store, names);
    return look_up_lengths(store, names);
}

StoreResult<void> remember_measure(AccountStore& store, std::string_view key, std::int64_t chunks,
                                   std::int64_t bytes, const Clock& clock) {
    std::int64_t now = std::max<std::int64_t>(0, clock.seconds_since_1970());
    auto index = store.index();
    auto put = index->cached(
        "INSERT OR REPLACE INTO measured (key, chunks, bytes, written) VALUES (?1, ?2, ?3, ?4)");
    if (!put) return db_fail(put.error());
    (*put)->bind(1, key).bind(2, chunks).bind(3, bytes).bind(4, now);
    if (auto r = (*put)->run(); !r) return db_fail(r.error());
    // The cutoff is strict, so a row exactly 90 days old stays. If this delete fails the error is
    // returned although the new row was already written.
    auto old = index->cached("DELETE FROM measured WHERE written < ?1");
    if (!old) return db_fail(old.error());
    (*old)->bind(1, now - kMeasureLife);
    if (auto r = (*old)->run(); !r) return db_fail(r.error());
    return {};
}

// Answers none when the key has no row. The age is not checked, so an old measure is still
// returned until a later remember_measure clears it.
StoreResult<std::optional<ChunkTotals>> recall_measure(AccountStore& store, std::string_view key) {
    auto index = store.index();
    auto st = index->cached("SELECT chunks, bytes FROM measured WHERE key = ?1");
    if (!st) return db_fail(st.error());
    (*st)->bind(1, key);
    std::optional<ChunkTotals> out;
    auto r = each_row(**st, [&](db::Statement& s) { out = ChunkTotals{s.int64(0), s.int64(1)}; });
    if (!r) return tl::unexpected(r.error());
    return out;
}

// Test and insert are one emplace, so a second call with the same key gets false until
// end_measuring removes it.
bool begin_measuring(AccountStore& store, std::string_view key) {
    return store.measuring()->emplace(key).second;
}

void end_measuring(AccountStore& store, std::string_view key) {
    auto measuring = store.measuring();
    // A key that is not in the set is passed over, so ending twice does no harm.
    if (auto it = measuring->find(std::string(key)); it != measuring->end()) measuring->erase(it);
}

}  // namespace ostrel
