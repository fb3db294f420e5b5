#include "store/account.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "records/snapshot.h"
#include "store/chunks.h"
#include "store/root.h"
#include "text/unicode.h"

namespace ostrel {

namespace {

constexpr const char* kCreateChunks =
    "CREATE TABLE IF NOT EXISTS chunks (\n"
    "    hash TEXT PRIMARY KEY,\n"
    "    pack TEXT NOT NULL,\n"
    "    offset INTEGER NOT NULL,\n"
    "    length INTEGER NOT NULL\n"
    ")";
constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)";
constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS bookkeeping (hash TEXT PRIMARY KEY)";
constexpr const char* kCreateMeasured =
    "CREATE TABLE IF NOT EXISTS measured (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    chunks INTEGER NOT NULL,\n"
    "    bytes INTEGER NOT NULL,\n"
    "    written INTEGER NOT NULL\n"
    ")";

StoreResult<void> exec(Index& index, const char* sql) {
    if (auto r = index.db().exec(sql); !r) return db_fail(r.error());
    return {};
}

// The text of a small file, trimmed; none when it is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_trimmed(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    std::string_view t = text::trim(*bytes);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Fills `bookkeeping` from the runs stored before the table existed. Files that cannot be
// read or are not runs are passed over; only a database error stops it.
StoreResult<void> fill_bookkeeping(Index& index, const fs::path& archives) {
    auto sets = platform::list_folder(archives);
    if (!sets) return {};
    for (const platform::FolderEntry& set : *sets) {
        auto runs = platform::list_folder(archives / set.name);
        if (!runs) continue;
        for (const platform::FolderEntry& run : *runs) {
            const fs::path p = archives / set.name / run.name;
            if (p.extension() != ".json" || p.filename() == "archive.json") continue;
            auto body = platform::read_file(p);
            if (!body) continue;
            auto header = read_snapshot_header(*body);
            if (!header) continue;
            if (auto r = add_run_to_bookkeeping(index, *header); !r) return r;
        }
    }
    return {};
}

// An index written by an older store may hold a hash in capitals, as its client sent it. Every
// look-up here lowers the hash it is given, so such rows are lowered once, in one transaction;
// where one chunk was indexed under two spellings the lower-case row stays and the totals are
// counted again.
StoreResult<void> lower_hashes(Index& index) {
    auto done = index.db().query_int("SELECT value FROM meta WHERE key = 'hashes_lowered'");
    if (!done) return db_fail(done.error());
    if (done->value_or(0) != 0) return {};
    auto tx = db::Transaction::begin(index.db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    for (const char* sql : {
             "DELETE FROM chunks WHERE hash <> lower(hash) AND lower(hash) IN (SELECT hash FROM chunks)",
             "UPDATE OR IGNORE chunks SET hash = lower(hash) WHERE hash <> lower(hash)",
             "DELETE FROM chunks WHERE hash <> lower(hash)",
         }) {
        if (auto r = exec(index, sql); !r) return r;
    }
    if (auto r = fill_totals(index); !r) return r;
    if (auto r = exec(index, "INSERT OR REPLACE INTO meta (key, value) VALUES ('hashes_lowered', 1)"); !r)
        return r;
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return {};
}

// The settings of the account's own connection, set again on each one made after an error.
db::Database::OpenOptions writer_options(bool on_share) {
    db::Database::OpenOptions options;
    // A full disk never keeps what is stored from being read.
    options.alone_when_full = !on_share;
    options.setup = [on_share](db::Database& db) -> db::DbResult<void> {
        if (auto r = db::set_journal(db, on_share); !r) return r;
        return db.exec("PRAGMA cache_size = -262144");
    };
    return options;
}

StoreResult<void> prepare_index(Index& index, const fs::path& folder) {
    if (auto r = exec(index, kCreateChunks); !r) return r;
    if (auto r = exec(index, kCreateMeta); !r) return r;
    auto totals = index.db().query_int("SELECT COUNT(*) FROM meta WHERE key IN ('chunks', 'bytes')");
    if (!totals) return db_fail(totals.error());
    if (totals->value_or(0) < 2) {
        if (auto r = fill_totals(index); !r) return r;
    }
    if (auto r = exec(index, kCreateBookkeeping); !r) return r;
    if (auto r = exec(index, kCreateMeasured); !r) return r;
    auto filled = index.db().query_int("SELECT value FROM meta WHERE key = 'bookkeeping_filled'");
    if (!filled) return db_fail(filled.error());
    if (filled->value_or(0) == 0) {
        if (auto r = fill_bookkeeping(index, folder / "archives"); !r) return r;
        if (auto r = exec(index, "INSERT OR REPLACE INTO meta (key, value) VALUES ('bookkeeping_filled', 1)");
            !r)
            return r;
    }
    return lower_hashes(index);
}

// Whether any pack file lies under packs/<xx>/.
bool holds_packs(const fs::path& folder) {
    auto subs = platform::list_folder(folder / "packs");
    if (!subs) return false;
    for (const platform::FolderEntry& sub : *subs) {
        auto files = platform::list_folder(folder / "packs" / sub.name);
        if (!files) continue;
        for (const platform::FolderEntry& f : *files)
            if (fs::path(f.name).extension() == ".pack") return true;
    }
    return false;
}

}  // namespace

db::DbResult<db::Statement*> Index::cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
        auto st = db_.prepare(sql);
        if (!st) return tl::unexpected(st.error());
        it = cache_.emplace(std::string(sql), std::move(*st)).first;
    } else {
        it->second.reset();
    }
    return &it->second;
}

bool Index::close_for_reopen() {
    cache_.clear();  // first: a statement left would keep the old connection open
    return db_.close_for_reopen();
}

void AccountStore::renew() {
    std::vector<std::unique_ptr<Index>> idle;
    {
        auto readers = readers_.lock();
        ++generation_;
        idle.swap(*readers);
    }
    // Closed here, outside the "readers lock".
}

bool AccountStore::may_open(std::uint64_t generation) {
    std::lock_guard held(open_lock_);
    if (!open_.empty() && open_.begin()->first < generation) return false;
    ++open_[generation];
    return true;
}

void AccountStore::closed(std::uint64_t generation) {
    std::lock_guard held(open_lock_);
    if (auto it = open_.find(generation); it != open_.end() && --it->second == 0) open_.erase(it);
}

void AccountStore::refresh(Index& index) {
    if (index.db().failed() && index.generation() == generation_.load()) renew();
    const std::uint64_t generation = generation_.load();
    if (writer_counted_ == generation) return;
    // Nothing runs on it until it is a connection of this generation: neither on the old one,
    // whose log may be gone, nor on a new one while old ones are open.
    index.db().hold_shut(true);
    if (writer_counted_) {
        if (!index.close_for_reopen()) return;  // its log not yet folded in: tried at its next use
        closed(*writer_counted_);
        writer_counted_.reset();
    }
    if (!may_open(generation)) return;
    writer_counted_ = generation;
    index.set_generation(generation);
    index.db().hold_shut(false);
}

Guarded<Index>::Access AccountStore::index() {
    auto access = index_.lock();
    refresh(*access);
    return access;
}

AccountStore::AccountStore(fs::path folder, std::string identity, Index index,
                           std::optional<std::string> key_id)
    : folder_(std::move(folder)),
      identity_(std::move(identity)),
      index_("db lock", std::move(index)),
      key_id_("key lock", std::move(key_id)),
      measuring_("measuring lock"),
      readers_("readers lock") {
    auto held = index_.lock();
    writer_counted_ = held->generation();
    ++open_[held->generation()];
}

// Enough idle readers for every thread of the blocking pool (64) to read at once; more are
// closed when handed back. Fewer made busy restores open and close a connection per chunk.
constexpr std::size_t kIdleReaders = 64;

AccountStore::Reader::~Reader() {
    if (!index_) return;
    if (index_->db().failed()) {
        if (index_->generation() == store_->generation_.load()) store_->renew();
        return;
    }
    auto idle = store_->readers_.lock();
    if (idle->size() < kIdleReaders && index_->generation() == store_->generation_.load())
        idle->push_back(std::move(index_));
}

StoreResult<AccountStore::Reader> AccountStore::reader() {
    {
        auto idle = readers_.lock();
        if (!idle->empty()) {
            auto index = std::move(idle->back());
            idle->pop_back();
            return Reader(*this, std::move(index));
        }
    }
    // A new connection after a renewal: the account's own one goes first, if nobody is using it
    // (the own one in use is renewed at its next use). While any of an older generation is still
    // open, lent out for one look-up or the writer folding in its log, none is made.
    if (auto own = index_.try_lock()) refresh(**own);
    const std::uint64_t generation = generation_.load();
    if (!may_open(generation)) return db_fail(db::disk_error());
    std::shared_ptr<void> mark(nullptr, [this, generation](void*) { closed(generation); });
    db::Database::OpenOptions options{.create = false};
    // Index pages are read through SQLite's calls, never a map of the file: a disk that fails
    // a read then gives an error to answer, where a mapped page would kill the process.
    options.setup = [](db::Database& db) -> db::DbResult<void> {
        if (auto r = db::no_checkpoint_on_close(db); !r) return r;
        return db.exec("PRAGMA query_only = 1");
    };
    auto database = db::Database::open(folder_ / "index.db", options);
    if (!database) return db_fail(database.error());
    return Reader(*this, std::make_unique<Index>(std::move(*database), generation, std::move(mark)));
}

bool is_store_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_chunk_hash(std::string_view text) { return crypto::is_hex64(text); }

std::string index_hash(std::string_view hash) { return text::ascii_lower(hash); }

void append_index_hash(std::string& out, std::string_view hash) {
    std::size_t start = out.size();
    out.append(hash);
    for (std::size_t i = start; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
}

StoreResult<void> rename_snapshots_folder(const fs::path& account_folder) {
    fs::path old_folder = account_folder / "snapshots";
    fs::path archives = account_folder / "archives";
    if (auto old = platform::is_folder(old_folder); !old || !*old) return {};
    // Anything named `archives`, or anything we cannot tell about, leaves both alone.
    if (auto st = platform::link_status(archives); !st || st->kind != platform::FileKind::none) return {};
    if (auto r = platform::rename_over(old_folder, archives); !r) return io_fail(r.error());
    log_target("ostrel_store::describe")->info("moved {} to archives/", old_folder.string());
    return {};
}

StoreResult<std::int64_t> meta_value(Index& index, std::string_view key) {
    auto st = index.cached("SELECT value FROM meta WHERE key = ?1");
    if (!st) return db_fail(st.error());
    (*st)->bind(1, key);
    auto row = (*st)->step();
    if (!row) return db_fail(row.error());
    std::int64_t v = *row ? (*st)->int64(0) : 0;
    (*st)->reset();
    return v;
}

StoreResult<void> adjust_totals(Index& index, std::int64_t chunks, std::int64_t bytes) {
    if (chunks == 0 && bytes == 0) return {};
    for (auto [sql, change] : {std::pair{"UPDATE meta SET value = value + ?1 WHERE key = 'chunks'", chunks},
                               std::pair{"UPDATE meta SET value = value + ?1 WHERE key = 'bytes'", bytes}}) {
        auto st = index.cached(sql);
        if (!st) return db_fail(st.error());
        (*st)->bind(1, change);
        if (auto r = (*st)->run(); !r) return db_fail(r.error());
    }
    return {};
}

StoreResult<void> fill_totals(Index& index) {
    if (auto r = exec(index, "INSERT OR REPLACE INTO meta (key, value) SELECT 'chunks', COUNT(*) FROM chunks");
        !r)
        return r;
    return exec(index,
                "INSERT OR REPLACE INTO meta (key, value) SELECT 'bytes', COALESCE(SUM(length), 0) FROM chunks");
}

StoreResult<void> add_run_to_bookkeeping(Index& index, const SnapshotHeader& header) {
    // One transaction per run: its rows are there together or not at all.
    auto tx = db::Transaction::begin(index.db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    auto st = index.cached("INSERT OR IGNORE INTO bookkeeping (hash) VALUES (?1)");
    if (!st) return db_fail(st.error());
    for (const auto* list : {&header.manifest_chunks, &header.reference_chunks}) {
        for (const auto& hash : *list) {
            (*st)->bind(1, index_hash(hash));
            if (auto r = (*st)->run(); !r) return db_fail(r.error());
            (*st)->reset();
        }
    }
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return {};
}

StoreResult<bool> run_in_bookkeeping(Index& index, const SnapshotHeader& header) {
    auto st = index.cached("SELECT 1 FROM bookkeeping WHERE hash = ?1");
    if (!st) return db_fail(st.error());
    for (const auto* list : {&header.manifest_chunks, &header.reference_chunks}) {
        for (const auto& hash : *list) {
            (*st)->bind(1, index_hash(hash));
            auto row = (*st)->step();
            if (!row) return db_fail(row.error());
            (*st)->reset();
            if (!*row) return false;
        }
    }
    return true;
}

StoreResult<std::int64_t> drop_pack_rows(Index& index, std::string_view pack) {
    auto st = index.cached("DELETE FROM chunks WHERE pack = ?1");
    if (!st) return db_fail(st.error());
    (*st)->bind(1, pack);
    if (auto r = (*st)->run(); !r) return db_fail(r.error());
    return index.db().changes();
}

StoreResult<ChunkTotals> drop_pack(Index& index, std::string_view pack) {
    auto held = pack_chunk_totals(index, pack);
    if (!held) return tl::unexpected(held.error());
    auto dropped = drop_pack_rows(index, pack);
    if (!dropped) return tl::unexpected(dropped.error());
    if (auto r = adjust_totals(index, -*dropped, -held->bytes); !r) return tl::unexpected(r.error());
    return ChunkTotals{*dropped, held->bytes};
}

StoreResult<ChunkTotals> pack_chunk_totals(Index& index, std::string_view pack) {
    auto st = index.cached("SELECT COUNT(*), COALESCE(SUM(length), 0) FROM chunks WHERE pack = ?1");
    if (!st) return db_fail(st.error());
    (*st)->bind(1, pack);
    auto row = (*st)->step();
    if (!row) return db_fail(row.error());
    ChunkTotals t{(*st)->int64(0), (*st)->int64(1)};
    (*st)->reset();
    return t;
}

StoreResult<void> require_held(AccountStore& store, std::span<const std::string> first,
                               std::span<const std::string> second) {
    auto index = store.index();
    auto reading = db::Transaction::begin(index->db(), db::Transaction::Kind::Deferred);
    if (!reading) return db_fail(reading.error());
    auto st = index->cached("SELECT 1 FROM chunks WHERE hash = ?1");
    if (!st) return db_fail(st.error());
    for (auto list : {first, second}) {
        for (const auto& hash : list) {
            (*st)->bind(1, index_hash(hash));
            auto row = (*st)->step();
            if (!row) return db_fail(row.error());
            (*st)->reset();
            if (!*row) return store_fail(StoreError::snapshot_incomplete(hash));
        }
    }
    return {};
}

ChunkStore::ChunkStore(fs::path root, bool on_share)
    : root_(std::move(root)),
      open_accounts_(std::make_unique<Guarded<OpenAccounts>>("accounts lock")),
      on_share_(on_share) {}

void ChunkStore::forget_open_accounts() { open_accounts_->lock()->clear(); }

void ChunkStore::settle_open_accounts() {
    auto open = open_accounts_->lock();
    for (auto& [name, store] : *open) (void)store->index()->db().exec("PRAGMA journal_mode = DELETE");
    open->clear();
}

void ChunkStore::forget_account(std::string_view name) {
    auto open = open_accounts_->lock();
    if (auto it = open->find(name); it != open->end()) open->erase(it);
    forget_open_packs_under(root_ / "accounts" / std::string(name));
}

std::shared_ptr<AccountStore> ChunkStore::opened_account(std::string_view name) {
    auto open = open_accounts_->lock();
    if (auto it = open->find(name); it != open->end()) return it->second;
    return nullptr;
}

StoreResult<std::shared_ptr<AccountStore>> ChunkStore::open_account(std::string_view name) {
    if (!is_store_name(name)) return store_fail(StoreError::bad_name(std::string(name)));
    // Held through the whole opening, so no account is ever opened twice at once.
    auto open = open_accounts_->lock();
    if (auto it = open->find(name); it != open->end()) return it->second;
    auto started = std::chrono::steady_clock::now();

    fs::path folder = root_ / "accounts" / std::string(name);
    if (auto r = rename_snapshots_folder(folder); !r) return tl::unexpected(r.error());
    if (auto m = platform::make_folders_within(root_, folder / "packs"); !m) return io_fail(m.error());
    if (auto m = platform::make_folders_within(root_, folder / "archives"); !m) return io_fail(m.error());

    // An index gone from beside the account's packs is damage to report, never a fresh empty
    // index: that would tell every computer it holds nothing, and a run kept would name
    // chunks no longer counted.
    if (auto there = platform::exists(folder / "index.db"); there && !*there && holds_packs(folder))
        return store_fail(StoreError::damaged(fmt::format(
            "the account {} holds packs but its chunk index ({}) is gone; nothing of it is served until the index "
            "is put back",
            name, (folder / "index.db").string())));
    auto index_damaged = [&](const StoreError& e) {
        if (e.kind() != StoreError::Kind::Db || !e.db_error().damaged()) return e;
        return StoreError::damaged(fmt::format("the chunk index of the account {} ({}) is damaged: {}", name,
                                               (folder / "index.db").string(), e.message()));
    };
    auto database = db::Database::open(folder / "index.db", writer_options(on_share_));
    if (!database) return store_fail(index_damaged(StoreError::db(database.error())));
    Index index(std::move(*database));
    if (auto r = prepare_index(index, folder); !r) return store_fail(index_damaged(r.error()));

    std::string identity;
    if (auto kept = read_trimmed(folder / "identity")) {
        identity = std::move(*kept);
    } else {
        identity = crypto::new_id();
        if (auto w = platform::write_file_atomic(folder / "identity", identity); !w)
            return io_fail(w.error());
    }
    auto key_id = read_trimmed(folder / "key" / "key_id");

    auto store = std::make_shared<AccountStore>(folder, std::move(identity), std::move(index),
                                                std::move(key_id));
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    if (took.count() >= 2.0)
        log_target("ostrel_store::store")->warn("opening the account {} took {:.1f} seconds", name, took.count());
    open->emplace(std::string(name), store);
    return store;
}

}  // namespace ostrel
