// Storing a pack that came whole: its chunk bytes written to a new pack file through the
// store's pack writer, which lists the states a pack file goes through.

#include "crypto/crypto.h"
#include "pack/pack.h"

namespace ostrel {

StoreResult<std::int64_t> store_pack(AccountStore& store, const ReceivedPack& pack,
                                     std::optional<std::int64_t> quota) {
    auto part = PartFile::written(store, crypto::new_id(), pack.data());
    if (!part) return io_fail(part.error());
    return publish_pack(store, *part, pack.entries(), quota);
}

}  // namespace ostrel
