#include "store/pack_writer.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/lock.h"
#include "store/chunks.h"
#include "store/gate.h"
#include "store/totals.h"

namespace ostrel {

namespace {

StoreResult<void> check_quota(AccountStore& store, const std::vector<PackEntry>& entries, std::int64_t quota) {
    std::vector<std::string> hashes;
    hashes.reserve(entries.size());
    // In the index's spelling: a held chunk sent in upper case adds nothing.
    for (const auto& e : entries) hashes.push_back(index_hash(e.hash));
    auto missing = missing_chunks(store, hashes);
    if (!missing) return tl::unexpected(missing.error());
    std::unordered_set<std::string> lacking;
    for (const auto& h : *missing) lacking.insert(h);
    // A new chunk carried twice counts twice: that is what the pack file will take.
    std::int64_t wanted = 0;
    for (const auto& e : entries)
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

// Rows go in by statements of this many: a small pack's rows cost a few steps rather than one
// each. A row that was inserted comes back through RETURNING, one that was held already not.
constexpr std::size_t kRowsPerInsert = 64;

// The insert for `rows` rows; ?1 is the pack's name, then hash, offset and length per row.
std::string insert_sql(std::size_t rows) {
    std::string sql = "INSERT OR IGNORE INTO chunks (hash, pack, offset, length) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t p = 3 * i + 2;
        sql += fmt::format("{}(?{}, ?1, ?{}, ?{})", i == 0 ? "" : ", ", p, p + 1, p + 2);
    }
    return sql + " RETURNING length";
}

struct Row {
    std::uint64_t head;  // the first eight bytes of the hash, for a quick comparison
    std::string_view hash;
    const PackEntry* entry;
    std::size_t at;  // its place in the pack's index
};

std::uint64_t head_of(std::string_view hash) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | (i < hash.size() ? static_cast<unsigned char>(hash[i]) : 0u);
    return v;
}

StoreResult<void> insert_rows(db::Statement& st, std::string_view name, std::span<const Row> rows,
                              Added& added) {
    st.bind_unowned(1, name);
    int p = 2;
    for (const Row& r : rows) {
        st.bind_unowned(p, r.hash)
            .bind(p + 1, static_cast<std::int64_t>(r.entry->offset))
            .bind(p + 2, static_cast<std::int64_t>(r.entry->length));
        p += 3;
    }
    for (;;) {
        auto row = st.step();
        if (!row) return db_fail(row.error());
        if (!*row) break;
        ++added.chunks;
        added.bytes += st.int64(0);
    }
    st.reset();
    return {};
}

// The rows of held copies found unsound go in the same transaction as the new pack's rows, so
// the new copies take their place: each is counted as added.
StoreResult<Added> drop_unsound(Index& index, const std::vector<UnsoundCopy>& unsound) {
    Added dropped;
    if (unsound.empty()) return dropped;
    auto st = index.cached("DELETE FROM chunks WHERE hash = ?1 AND pack = ?2 AND offset = ?3 AND length = ?4");
    if (!st) return db_fail(st.error());
    for (const auto& u : unsound) {
        (*st)->bind(1, u.hash).bind(2, u.pack).bind(3, u.offset).bind(4, u.length);
        if (auto r = (*st)->run(); !r) return db_fail(r.error());
        const auto n = index.db().changes();
        dropped.chunks += n;
        dropped.bytes += n * u.length;
    }
    return dropped;
}

StoreResult<Added> record_rows(AccountStore& store, const std::vector<PackEntry>& entries, const std::string& name,
                               const std::vector<UnsoundCopy>& unsound) {
    // The hashes as the index keeps them, all in one buffer.
    std::string hashes;
    std::size_t total = 0;
    for (const auto& e : entries) total += e.hash.size();
    hashes.reserve(total);
    for (const auto& e : entries) append_index_hash(hashes, e.hash);
    // In the index's own order, which keeps the inserts of a large pack close together; a
    // stable order, so that of one chunk carried twice the first entry is the one kept.
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (std::size_t i = 0, at = 0; i < entries.size(); at += entries[i].hash.size(), ++i) {
        std::string_view h = std::string_view(hashes).substr(at, entries[i].hash.size());
        rows.push_back({head_of(h), h, &entries[i], i});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.head != b.head) return a.head < b.head;
        if (int c = a.hash.compare(b.hash); c != 0) return c < 0;
        return a.at < b.at;
    });

    static const std::string kInsertBatch = insert_sql(kRowsPerInsert);
    static const std::string kInsertOne = insert_sql(1);
    auto index = store.index();
    auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    auto dropped = drop_unsound(*index, unsound);
    if (!dropped) return tl::unexpected(dropped.error());
    Added added;
    std::span<const Row> left(rows);
    for (const auto& [sql, n] : {std::pair{&kInsertBatch, kRowsPerInsert}, std::pair{&kInsertOne, std::size_t{1}}}) {
        if (left.size() < n) continue;
        auto st = index->cached(*sql);
        if (!st) return db_fail(st.error());
        for (; left.size() >= n; left = left.subspan(n))
            if (auto r = insert_rows(**st, name, left.first(n), added); !r) return tl::unexpected(r.error());
    }
    if (auto r = adjust_totals(*index, added.chunks - dropped->chunks, added.bytes - dropped->bytes); !r)
        return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return added;
}

StoreResult<void> check_published(const fs::path& pack, const fs::path& part) {
    // The system's own error when the pack is not there (ENOENT, or ENOTDIR for a folder
    // that is a file), as the caller reports it.
    platform::FileStatus named;
    if (platform::file_system().stat(pack.c_str(), named) != 0) return io_fail(platform::last_error());
    if (named.kind != platform::FileKind::file)
        return io_fail(std::make_error_code(std::errc::no_such_file_or_directory));
    auto left = platform::link_status(part);
    if (!left) return io_fail(left.error());
    if (left->kind != platform::FileKind::none) return io_fail(std::make_error_code(std::errc::file_exists));
    return {};
}

}  // namespace

PartFile::PartFile(std::string name, fs::path part, fs::path pack, platform::File file)
    : name_(std::move(name)), part_(std::move(part)), pack_(std::move(pack)), file_(std::move(file)) {}

PartFile::PartFile(PartFile&& o) noexcept
    : name_(std::move(o.name_)),
      part_(std::exchange(o.part_, fs::path())),
      pack_(std::move(o.pack_)),
      file_(std::move(o.file_)),
      written_(o.written_) {}

// Between creating the file and locking it, a sweep can find it unlocked, take it for a dead
// writer's leftover and remove it: then the lock is held on a file with no name, or the sweep
// holds it for a moment. Either way the name is made again, so that the bytes written next are
// the ones the rename publishes.
platform::IoResult<PartFile> PartFile::create(const AccountStore& store, std::string name) {
    fs::path pack = pack_path(store, name);
    if (auto m = platform::make_folders_within(store.folder(), pack.parent_path()); !m)
        return tl::unexpected(m.error());
    fs::path part = pack_part_path(store, name);
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt == 20;
        auto file = platform::File::create_new(part);
        if (!file) {
            if (file.error() == std::errc::file_exists && !last) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            return tl::unexpected(file.error());
        }
        auto held = platform::FileLock::hold(*file);
        if (!held) {
            if (platform::FileLock::is_held(held.error()) && !last) continue;
            return tl::unexpected(held.error());
        }
        auto st = file->state();
        if (!st) return tl::unexpected(st.error());
        if (!st->removed) return PartFile(std::move(name), std::move(part), std::move(pack), std::move(*file));
        if (last) return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
}

platform::IoResult<PartFile> PartFile::written(const AccountStore& store, std::string name, std::string_view bytes,
                                               std::optional<unsigned> exact_mode) {
    auto part = create(store, std::move(name));
    if (!part) return part;
    if (exact_mode) {
        if (auto m = platform::set_mode(part->part_, *exact_mode); !m) return tl::unexpected(m.error());
    }
    if (auto w = part->write(bytes); !w) return tl::unexpected(w.error());
    if (auto f = part->sync(); !f) return tl::unexpected(f.error());
    return part;
}

PartFile::~PartFile() {
    if (!part_.empty()) (void)platform::remove_file(part_);
}

StoreResult<void> PartFile::publish() {
    if (auto r = platform::rename_over(part_, pack_); !r) return io_fail(r.error());
    const fs::path part = std::exchange(part_, fs::path());
    if (auto r = platform::sync_parent(pack_); !r) return io_fail(r.error());
    return check_published(pack_, part);
}

StoreResult<void> check_pack_published(const AccountStore& store, std::string_view pack) {
    return check_published(pack_path(store, pack), pack_part_path(store, pack));
}

// The pack's bytes, flushed in its `.part` file, are made its `.pack` and its rows recorded.
// The bytes went to disk before the gate is taken: under a name of this pack's own that no
// row points at, nobody can see them yet. What the gate guards is the quota, the name and
// the rows.
StoreResult<std::int64_t> publish_pack(AccountStore& store, PartFile& part, const std::vector<PackEntry>& entries,
                                       std::optional<std::int64_t> quota) {
    auto gate = take_gate(store.folder(), kGateWaitWriter);
    if (!gate) return tl::unexpected(gate.error());
    if (quota) {
        if (auto r = check_quota(store, entries, *quota); !r) return tl::unexpected(r.error());
    }
    // A computer sends a chunk the index holds only when it has reason to: the held copy is read
    // and hashed, and one damaged or unreadable is healed by this pack.
    std::vector<std::string> hashes;
    hashes.reserve(entries.size());
    for (const auto& e : entries) hashes.push_back(e.hash);
    auto unsound = unsound_held_copies(store, hashes);
    if (!unsound) return tl::unexpected(unsound.error());
    // Named and the folder flushed: a name answered as stored survives a power cut, and a
    // `.pack` file is always whole.
    if (auto r = part.publish(); !r) return tl::unexpected(r.error());
    auto added = record_rows(store, entries, part.name(), *unsound);
    if (!added) return tl::unexpected(added.error());
    if (added->chunks == 0) (void)platform::remove_name(pack_path(store, part.name()));  // it brought nothing new
    return added->chunks;
}

}  // namespace ostrel
