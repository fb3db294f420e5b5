#include "store/chunks.h"

#include <cassert>
#include <optional>

#include "platform/files.h"

namespace ostrel {

namespace {

struct Place {
    std::string pack;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

StoreResult<std::optional<Place>> find_chunk(AccountStore& store, const std::string& hash) {
    auto index = store.index();
    auto st = index->cached("SELECT pack, offset, length FROM chunks WHERE hash = ?1");
    if (!st) return db_fail(st.error());
    (*st)->bind(1, hash);
    auto row = (*st)->step();
    if (!row) return db_fail(row.error());
    std::optional<Place> place;
    if (*row) place = Place{(*st)->text(0), (*st)->int64(1), (*st)->int64(2)};
    (*st)->reset();
    return place;
}

fs::path pack_file(const AccountStore& store, std::string_view pack, std::string_view extension) {
    assert(pack.size() >= 2);
    std::string file(pack);
    file += extension;
    return store.folder() / "packs" / std::string(pack.substr(0, 2)) / file;
}

}  // namespace

fs::path pack_path(const AccountStore& store, std::string_view pack) {
    return pack_file(store, pack, ".pack");
}

fs::path pack_part_path(const AccountStore& store, std::string_view pack) {
    return pack_file(store, pack, ".pack.part");
}

StoreResult<std::vector<std::string>> missing_chunks(AccountStore& store,
                                                     const std::vector<std::string>& hashes) {
    std::vector<std::string> missing;
    auto index = store.index();
    // One read transaction for the whole list rather than one per look-up.
    auto reading = db::Transaction::begin(index->db(), db::Transaction::Kind::Deferred);
    if (!reading) return db_fail(reading.error());
    auto st = index->cached("SELECT 1 FROM chunks WHERE hash = ?1");
    if (!st) return db_fail(st.error());
    for (const auto& hash : hashes) {
        (*st)->bind(1, index_hash(hash));
        auto row = (*st)->step();
        if (!row) return db_fail(row.error());
        (*st)->reset();
        if (!*row) missing.push_back(hash);
    }
    return missing;
}

StoreResult<std::string> read_chunk(AccountStore& store, std::string_view hash) {
    if (!is_chunk_hash(hash)) return store_fail(StoreError::bad_name(std::string(hash)));
    const std::string key = index_hash(hash);
    std::optional<std::string> tried;
    for (;;) {
        auto place = find_chunk(store, key);
        if (!place) return tl::unexpected(place.error());
        if (!*place) return store_fail(StoreError::no_such_chunk(std::string(hash)));
        const Place& p = **place;
        auto file = platform::File::open_read(pack_path(store, p.pack));
        if (!file) {
            // A compaction may have moved the chunk and removed the old pack meanwhile:
            // look again once for every new pack the index names.
            bool gone = file.error() == std::errc::no_such_file_or_directory;
            if (gone && tried != p.pack) {
                tried = p.pack;
                continue;
            }
            return io_fail(file.error());
        }
        std::string bytes(static_cast<std::size_t>(p.length), '\0');
        if (auto r = file->read_at(static_cast<std::uint64_t>(p.offset), bytes.data(), bytes.size()); !r)
            return io_fail(r.error());
        return bytes;
    }
}

}  // namespace ostrel
