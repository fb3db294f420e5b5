#pragma once
// One pass over an account's chunk index in rowid order, a batch at a time, so that a
// serving store's requests for the account interleave with a pass over a large index.

#include <cstdint>
#include <functional>
#include <string_view>

#include "store/account.h"

namespace ostrel::collect {

// One row as the pass sees it; the texts are valid only during the call.
struct IndexRowView {
    std::string_view hash;
    std::string_view pack;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

[[nodiscard]] StoreResult<void> each_index_row(AccountStore& store,
                                               const std::function<void(const IndexRowView&)>& row);

}  // namespace ostrel::collect
