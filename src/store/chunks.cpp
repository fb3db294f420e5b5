#include "store/chunks.h"

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "store/guarded.h"
#include "text/unicode.h"

namespace ostrel {

namespace {

struct Place {
    std::string pack;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

StoreResult<std::optional<Place>> find_chunk(Index& index, const std::string& hash) {
    auto st = index.cached("SELECT pack, offset, length FROM chunks WHERE hash = ?1");
    if (!st) return db_fail(st.error());
    (*st)->bind(1, hash);
    auto row = (*st)->step();
    if (!row) return db_fail(row.error());
    std::optional<Place> place;
    if (*row) place = Place{(*st)->text(0), (*st)->int64(1), (*st)->int64(2)};
    (*st)->reset();
    return place;
}

StoreResult<std::optional<Place>> find_chunk(AccountStore& store, const std::string& hash) {
    return store.with_reader([&](Index& index) { return find_chunk(index, hash); });
}

// Pack files kept open between chunk reads, at most kOpenPacks in the process, the least
// recently read closed first. A pack file never changes once written, so an open one reads
// true for as long as a name links to it; one removed (by a compaction or a removal, of this
// process or another) is closed when next asked for.
constexpr std::size_t kOpenPacks = 256;

class OpenPacks {
public:
    using Handle = std::shared_ptr<const platform::File>;

    Handle find(const std::string& path) {
        auto s = state_.lock();
        auto it = s->where.find(path);
        if (it == s->where.end()) return nullptr;
        s->order.splice(s->order.begin(), s->order, it->second);
        return it->second->second;
    }
    void keep(const std::string& path, Handle file) {
        auto s = state_.lock();
        drop(*s, path);
        s->order.emplace_front(path, std::move(file));
        s->where.emplace(path, s->order.begin());
        while (s->order.size() > kOpenPacks) drop(*s, s->order.back().first);
    }
    void forget(const std::string& path) {
        auto s = state_.lock();
        drop(*s, path);
    }
    void forget_under(const std::string& prefix) {
        auto s = state_.lock();
        for (auto it = s->order.begin(); it != s->order.end();) {
            auto at = it++;
            if (at->first.starts_with(prefix)) drop(*s, at->first);
        }
    }

private:
    struct State {
        std::list<std::pair<std::string, Handle>> order;  // most recently read first
        std::unordered_map<std::string, std::list<std::pair<std::string, Handle>>::iterator> where;
    };
    static void drop(State& s, const std::string& path) {
        auto it = s.where.find(path);
        if (it == s.where.end()) return;
        auto at = it->second;
        s.where.erase(it);
        s.order.erase(at);
    }
    Guarded<State> state_{"open packs lock"};
};

OpenPacks& open_packs() {
    static OpenPacks packs;
    return packs;
}

struct OpenedPack {
    OpenPacks::Handle file;
    std::uint64_t size = 0;
};

// `key` is the pack's path, as text.
platform::IoResult<OpenedPack> open_pack(const std::string& key) {
    if (auto kept = open_packs().find(key)) {
        if (auto st = kept->state(); st && !st->removed) return OpenedPack{std::move(kept), st->size};
        open_packs().forget(key);
    }
    auto opened = platform::File::open_read(fs::path(key));
    if (!opened) return tl::unexpected(opened.error());
    auto file = std::make_shared<const platform::File>(std::move(*opened));
    auto size = file->size();
    if (!size) return tl::unexpected(size.error());
    open_packs().keep(key, file);
    return OpenedPack{std::move(file), *size};
}

// Put together as text, not as a path taken apart and joined: one is made for every chunk read.
std::string pack_file_text(const AccountStore& store, std::string_view pack, std::string_view extension) {
    // A row's pack name comes from the index file: a garbled one shorter than two letters
    // makes a path that names no pack, answered as any pack not found.
    std::string path = store.folder().native();
    if (!path.empty() && path.back() != '/') path += '/';
    path += "packs/";
    path += pack.substr(0, 2);
    path += '/';
    path += pack;
    path += extension;
    return path;
}

fs::path pack_file(const AccountStore& store, std::string_view pack, std::string_view extension) {
    return fs::path(pack_file_text(store, pack, extension));
}

// Whether the account's folder on disk is still the one this store opened. A root whose disk
// went away leaves an empty mount point behind, where every pack looks gone: that is a disk
// out of reach, not damage, and must never cost a row.
bool folder_is_ours(const AccountStore& store) {
    auto bytes = platform::read_file(store.folder() / "identity");
    return bytes && text::trim(*bytes) == store.identity();
}

// The root's format marker reads: the disk under the root is the store's.
bool marker_is_there(const AccountStore& store) {
    auto bytes = platform::read_file(store.folder().parent_path().parent_path() / "format");
    return bytes && !text::trim(*bytes).empty();
}

enum class Listed { Present, Absent, Unsure };

// Whether a fresh listing names `name` in `folder`. A folder that cannot be listed tells nothing.
Listed listing_names(const fs::path& folder, std::string_view name) {
    auto names = platform::list_folder(folder);
    if (!names) return Listed::Unsure;
    for (const platform::FolderEntry& e : *names)
        if (e.name == name) return Listed::Present;
    return Listed::Absent;
}

// The pack's file as its folder lists it. Absent only when its folder (`packs/<xx>`) lists
// without it and the folder above (`packs`) lists holding that folder: a `packs` or fan-out
// folder renamed away, or not there at all, tells nothing of the packs in it, which are whole
// wherever the folder went.
Listed pack_listed(const AccountStore& store, std::string_view pack) {
    const fs::path file = pack_path(store, pack);
    const fs::path folder = file.parent_path();
    const Listed in_folder = listing_names(folder, file.filename().native());
    if (in_folder != Listed::Absent) return in_folder;
    if (listing_names(folder.parent_path(), folder.filename().native()) != Listed::Present) return Listed::Unsure;
    return Listed::Absent;
}

// Evidence that holds, looked for twice a moment apart (one wait for the whole list): the
// account's folder is the one this store opened, the root's marker reads, and a fresh listing
// of the pack's folder, itself listed in its place, leaves the pack out.
std::vector<PackLoss> look_for_lost_packs(const AccountStore& store, const std::vector<std::string>& packs) {
    std::vector<PackLoss> found(packs.size(), PackLoss::Lost);
    for (int look = 0; look < 2; ++look) {
        if (look > 0) std::this_thread::sleep_for(kLostPackRecheck);
        const bool sound = folder_is_ours(store) && marker_is_there(store);
        for (std::size_t i = 0; i < packs.size(); ++i) {
            if (found[i] != PackLoss::Lost) continue;
            if (!sound) {
                found[i] = PackLoss::Unsure;
                continue;
            }
            switch (pack_listed(store, packs[i])) {
                case Listed::Present: found[i] = PackLoss::Listed; break;
                case Listed::Unsure: found[i] = PackLoss::FolderAway; break;
                case Listed::Absent: break;
            }
        }
    }
    return found;
}

PackLoss look_for_lost_pack(const AccountStore& store, std::string_view pack) {
    return look_for_lost_packs(store, {std::string(pack)}).front();
}

// A chunk found damaged or gone stops counting as held: its row goes (all the pack's rows when
// the pack itself is gone), so the missing-chunks question names it, a run naming it is
// refused, and the next upload that carries it stores it afresh. Rows are only dropped while
// they still point where the chunk was read, so a compaction that moved it meanwhile wins.
StoreError forget_damaged(AccountStore& store, std::string_view hash, const Place& p, bool pack_gone,
                          const std::string& why) {
    auto dropped = [&]() -> StoreResult<std::int64_t> {
        auto index = store.index();
        auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
        if (!tx) return db_fail(tx.error());
        std::int64_t gone = 0;
        if (pack_gone) {
            auto rows = drop_pack(*index, p.pack);
            if (!rows) return tl::unexpected(rows.error());
            gone = rows->chunks;
        } else {
            auto st = index->cached("DELETE FROM chunks WHERE hash = ?1 AND pack = ?2 AND offset = ?3 AND length = ?4");
            if (!st) return db_fail(st.error());
            (*st)->bind(1, index_hash(hash)).bind(2, p.pack).bind(3, p.offset).bind(4, p.length);
            if (auto r = (*st)->run(); !r) return db_fail(r.error());
            gone = index->db().changes();
            if (auto r = adjust_totals(*index, -gone, -gone * p.length); !r) return tl::unexpected(r.error());
        }
        if (auto r = tx->commit(); !r) return db_fail(r.error());
        return gone;
    }();
    auto log = log_target("ostrel_store::store");
    if (!dropped) {
        log->error("the chunk {} in {} is damaged ({}), and could not be struck from the index: {}", hash,
                   store.folder().string(), why, dropped.error().message());
    } else {
        log->warn("the chunk {} in {} is damaged ({}); {} chunk{} no longer counted as held, so the next backup "
                  "that has {} sends {} again",
                  hash, store.folder().string(), why, *dropped, *dropped == 1 ? " is" : "s are",
                  *dropped == 1 ? "it" : "them", *dropped == 1 ? "it" : "them");
    }
    return StoreError::chunk_damaged(fmt::format(
        "the chunk {} is damaged on this store's disk ({}), and is no longer counted as held; a computer that "
        "still has it sends it again with its next backup",
        hash, why));
}

}  // namespace

fs::path pack_path(const AccountStore& store, std::string_view pack) {
    return pack_file(store, pack, ".pack");
}

fs::path pack_part_path(const AccountStore& store, std::string_view pack) {
    return pack_file(store, pack, ".pack.part");
}

void forget_open_pack(const fs::path& path) { open_packs().forget(path.string()); }

void forget_open_packs_under(const fs::path& folder) { open_packs().forget_under((folder / "").string()); }

StoreResult<std::vector<LostPack>> forget_lost_packs(AccountStore& store, const std::vector<std::string>& packs) {
    std::vector<LostPack> out;
    for (PackLoss found : look_for_lost_packs(store, packs)) out.push_back({found, 0});
    if (std::none_of(out.begin(), out.end(), [](const LostPack& l) { return l.found == PackLoss::Lost; })) return out;
    auto index = store.index();
    auto tx = db::Transaction::begin(index->db(), db::Transaction::Kind::Immediate);
    if (!tx) return db_fail(tx.error());
    for (std::size_t i = 0; i < packs.size(); ++i) {
        if (out[i].found != PackLoss::Lost) continue;
        auto rows = drop_pack(*index, packs[i]);
        if (!rows) return tl::unexpected(rows.error());
        out[i].struck = rows->chunks;
    }
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return out;
}

StoreResult<std::vector<std::string>> missing_chunks(AccountStore& store,
                                                     const std::vector<std::string>& hashes) {
    auto places = missing_places(store, hashes.size(), [&hashes](std::size_t i) { return std::string_view(hashes[i]); });
    if (!places) return tl::unexpected(places.error());
    std::vector<std::string> missing;
    missing.reserve(places->size());
    for (std::size_t i : *places) missing.push_back(hashes[i]);
    return missing;
}

StoreResult<std::vector<std::size_t>> missing_places(AccountStore& store, std::size_t count,
                                                     const std::function<std::string_view(std::size_t)>& hash) {
    std::vector<std::size_t> missing;
    auto index = store.index();
    // One read transaction for the whole list rather than one per look-up.
    auto reading = db::Transaction::begin(index->db(), db::Transaction::Kind::Deferred);
    if (!reading) return db_fail(reading.error());
    // The row itself is read, not only the index's key: a row on a damaged page cannot be read
    // back as a chunk, so it is named missing and the computer sends the chunk again.
    auto st = index->cached("SELECT pack, offset, length FROM chunks WHERE hash = ?1");
    if (!st) return db_fail(st.error());
    for (std::size_t i = 0; i < count; ++i) {
        (*st)->bind(1, hash(i));
        auto row = (*st)->step();
        if (!row && !row.error().damaged()) return db_fail(row.error());
        const bool held = row && *row && (*st)->type(0) == db::Statement::Type::Text &&
                          (*st)->type(1) == db::Statement::Type::Integer &&
                          (*st)->type(2) == db::Statement::Type::Integer;
        (*st)->reset();
        if (!held) missing.push_back(i);
    }
    return missing;
}

StoreResult<std::vector<UnsoundCopy>> unsound_held_copies(AccountStore& store,
                                                          const std::vector<std::string>& hashes) {
    // The places first, in one read of the index; the copies are read with no lock held.
    std::vector<std::pair<std::string, Place>> held;
    auto looked = store.with_reader([&](Index& index) -> StoreResult<void> {
        auto reading = db::Transaction::begin(index.db(), db::Transaction::Kind::Deferred);
        if (!reading) return db_fail(reading.error());
        std::unordered_set<std::string> asked;
        for (const auto& sent : hashes) {
            std::string hash = index_hash(sent);
            if (!asked.insert(hash).second) continue;
            auto place = find_chunk(index, hash);
            if (!place) return tl::unexpected(place.error());
            if (*place) held.emplace_back(std::move(hash), std::move(**place));
        }
        return {};
    });
    if (!looked) return tl::unexpected(looked.error());
    std::vector<UnsoundCopy> unsound;
    std::string bytes;
    for (const auto& entry : held) {
        // Named, not bound: clang 14 lets no lambda name a structured binding.
        const auto& hash = entry.first;
        const auto& p = entry.second;
        auto why = [&]() -> std::optional<std::string> {
            auto file = open_pack(pack_file_text(store, p.pack, ".pack"));
            if (!file) return fmt::format("its pack {} would not open ({})", p.pack, file.error().message());
            if (p.offset < 0 || p.length < 0 || static_cast<std::uint64_t>(p.offset + p.length) > file->size)
                return fmt::format("its pack {} ends before it", p.pack);
            bytes.resize(static_cast<std::size_t>(p.length));
            if (auto r = file->file->read_at(static_cast<std::uint64_t>(p.offset), bytes.data(), bytes.size()); !r)
                return fmt::format("it would not read ({})", r.error().message());
            auto want = crypto::digest_from_hex(hash);
            if (!want || *want != crypto::sha256(bytes))
                return std::string("its bytes are not the chunk the name says");
            return std::nullopt;
        }();
        if (!why) continue;
        log_target("ostrel_store::store")->warn("the held copy of the chunk {} in {} is not sound ({}); the copy just sent takes "
                                  "its place",
                                  hash, store.folder().string(), *why);
        unsound.push_back({hash, p.pack, p.offset, p.length});
    }
    return unsound;
}

namespace {

// A chunk's place in its opened pack, the pack checked to be long enough. A pack moved by a
// compaction between the look-up and the opening is looked up again.
struct Located {
    Place place;
    OpenedPack pack;
};

StoreResult<Located> locate_chunk(AccountStore& store, std::string_view hash, const std::string& key) {
    std::optional<std::string> tried;
    for (;;) {
        auto place = find_chunk(store, key);
        if (!place) return tl::unexpected(place.error());
        if (!*place) return store_fail(StoreError::no_such_chunk(std::string(hash)));
        const Place& p = **place;
        auto file = open_pack(pack_file_text(store, p.pack, ".pack"));
        if (!file) {
            // A compaction may have moved the chunk and removed the old pack meanwhile:
            // look again once for every new pack the index names.
            bool gone = file.error() == std::errc::no_such_file_or_directory;
            if (gone && tried != p.pack) {
                tried = p.pack;
                continue;
            }
            // Two failed opens alone never cost a row: a disk or share that answers ENOENT
            // for a moment would lose a whole pack from the index.
            if (gone && look_for_lost_pack(store, p.pack) == PackLoss::Lost)
                return store_fail(forget_damaged(store, hash, p, true, fmt::format("its pack {} is gone", p.pack)));
            return io_fail(file.error());
        }
        // Pack files never change once written, so one that ends too soon was cut short.
        if (p.offset < 0 || p.length < 0 || static_cast<std::uint64_t>(p.offset + p.length) > file->size)
            return store_fail(forget_damaged(store, hash, p, false, fmt::format("its pack {} ends before it", p.pack)));
        return Located{p, std::move(*file)};
    }
}

StoreError not_the_chunk(AccountStore& store, std::string_view hash, const Place& p) {
    return forget_damaged(store, hash, p, false, "its bytes are not the chunk the name says");
}

// A located chunk's bytes, read and checked.
StoreResult<std::string> read_located(AccountStore& store, std::string_view hash, const Located& found) {
    const Place& p = found.place;
    std::string bytes(static_cast<std::size_t>(p.length), '\0');
    if (auto r = found.pack.file->read_at(static_cast<std::uint64_t>(p.offset), bytes.data(), bytes.size()); !r)
        return io_fail(r.error());
    // Wrong bytes are never answered as the chunk: a restore is when damage matters.
    auto want = crypto::digest_from_hex(hash);
    if (!want || *want != crypto::sha256(bytes)) return store_fail(not_the_chunk(store, hash, p));
    return bytes;
}

}  // namespace

StoreResult<std::optional<std::string>> read_chunk_within(AccountStore& store, std::string_view hash,
                                                         const std::function<bool(std::uint64_t)>& room) {
    if (!is_chunk_hash(hash)) return store_fail(StoreError::bad_name(std::string(hash)));
    auto found = locate_chunk(store, hash, index_hash(hash));
    if (!found) return tl::unexpected(found.error());
    if (!room(static_cast<std::uint64_t>(found->place.length))) return std::nullopt;
    auto bytes = read_located(store, hash, *found);
    if (!bytes) return tl::unexpected(bytes.error());
    return std::move(*bytes);
}

StoreResult<std::string> read_chunk(AccountStore& store, std::string_view hash) {
    auto bytes = read_chunk_within(store, hash, [](std::uint64_t) { return true; });
    if (!bytes) return tl::unexpected(bytes.error());
    return std::move(**bytes);
}

}  // namespace ostrel
