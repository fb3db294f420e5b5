/*
 * Walks an account's chunk index in rowid order, 20000 rows to a query, each query starting after
 * the last rowid seen and asking for the index anew, so that its handle is let go between batches.
 */
#include "collect/index_scan.h"

#include <limits>

namespace ostrel::collect {

namespace {
constexpr std::int64_t kScanBatch = 20000;
}

StoreResult<void> each_index_row(AccountStore& store, const std::function<void(const IndexRowView&)>& row) {
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        auto index = store.index();
        auto st = index->cached(
            "SELECT rowid, hash, pack, offset, length FROM chunks WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
        if (!st) return db_fail(st.error());
        (*st)->bind(1, after).bind(2, kScanBatch);
        std::int64_t rows = 0;
        for (;;) {
            auto step = (*st)->step();
            if (!step) {
                (*st)->reset();
                return db_fail(step.error());
            }
            if (!*step) break;
            ++rows;
            after = (*st)->int64(0);
            row(IndexRowView{(*st)->text_view(1), (*st)->text_view(2), (*st)->int64(3), (*st)->int64(4)});
        }
        (*st)->reset();
        // A short batch is the last one; an index of exactly 20000 rows costs a second query that
        // finds none.
        if (rows < kScanBatch) return {};
    }
}

}  // namespace ostrel::collect
