#pragma once
// One account's open store: its folder, its identity, its chunk index `index.db` behind the
// "db lock", its recorded key id behind the "key lock" and the measures under way behind
// the "measuring lock"; and the small index routines several parts of the store share.
//
// Lock order: the account's gate before the "db lock"; nobody holding the "db lock" waits
// for a gate.
//
// Chunk hashes are kept in the index in lower case, and every look-up lowers the hash it is
// given, so a hash a client wrote in capitals means the same chunk everywhere.

#include <atomic>
#include <map>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.h"
#include "store/error.h"
#include "store/guarded.h"

namespace ostrel {

namespace fs = std::filesystem;

struct SnapshotHeader;

// The account's index with its cache of prepared statements. The one that writes is used only
// under the "db lock"; readers (AccountStore::reader) each by one thread at a time.
class Index {
public:
    explicit Index(db::Database database, std::uint64_t generation = 0, std::shared_ptr<void> closed = {})
        : closed_(std::move(closed)), db_(std::move(database)), generation_(generation) {}
    Index(Index&&) = default;

    [[nodiscard]] db::Database& db() { return db_; }
    // A statement kept for reuse, reset and ready to bind.
    [[nodiscard]] db::DbResult<db::Statement*> cached(std::string_view sql);

    // The account's count of renewals the connection was made in (AccountStore::renew).
    [[nodiscard]] std::uint64_t generation() const { return generation_; }
    void set_generation(std::uint64_t generation) { generation_ = generation; }
    // Lets go of the statements and the connection, which rolls back what is open; the next
    // statement makes a new connection. False when the connection stays, as
    // Database::close_for_reopen says.
    bool close_for_reopen();

private:
    std::shared_ptr<void> closed_;  // let go after the connection closes: tells the account so
    db::Database db_;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::string, db::Statement> cache_;
};

class AccountStore {
public:
    AccountStore(fs::path folder, std::string identity, Index index,
                 std::optional<std::string> key_id);
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    [[nodiscard]] const fs::path& folder() const { return folder_; }
    [[nodiscard]] const std::string& identity() const { return identity_; }

    // The account's own connection, made again first when it, or any connection of the account,
    // met an error that calls for a new one.
    [[nodiscard]] Guarded<Index>::Access index();
    [[nodiscard]] Guarded<std::optional<std::string>>::Access key_id() { return key_id_.lock(); }
    [[nodiscard]] Guarded<std::set<std::string>>::Access measuring() { return measuring_.lock(); }

    // A connection of its own to the index, for look-ups that only read, lent until the value
    // goes: chunk reads of one account run side by side rather than one at a time behind the
    // "db lock", each on statements prepared once.
    class Reader {
    public:
        Reader(AccountStore& store, std::unique_ptr<Index> index) : store_(&store), index_(std::move(index)) {}
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) = delete;
        ~Reader();
        Index& operator*() const { return *index_; }
        Index* operator->() const { return index_.get(); }

    private:
        AccountStore* store_;
        std::unique_ptr<Index> index_;
    };
    [[nodiscard]] StoreResult<Reader> reader();
    // Runs `look` on a reader of its own; on the account's own connection (behind the "db
    // lock") when no reader can be opened, its folder out of reach, say, so that such a failure
    // is told as the look-up itself would tell it, and when the reader found no room for the
    // shared index on a full disk, where the own connection may hold the file alone and read.
    template <class Look>
    auto with_reader(Look&& look) {
        if (auto borrowed = reader()) {
            auto found = look(**borrowed);
            if (found || !(*borrowed)->db().found_no_room()) return found;
        }
        return look(*index());
    }

private:
    // After an error of the disk's kind every connection of the account to `index.db` is let go
    // before it is used again, not only the one that met it: connections of one process share
    // their view of the write-ahead log (its index, in `-shm`), so one that stays open keeps a
    // view gone stale (a `-wal` or `-shm` taken away under it) alive for every new one, and a
    // new one would write into a new log that the old ones do not see. Counted in
    // `generation_`; a connection of an older count is closed at its next use, and no
    // connection of the new count is made while any of an older one is open: until then the
    // account answers as the disk does, to be asked again.
    void renew();
    // Under the "db lock": the writer made new when it or the account calls for it; held shut
    // while it may not be made yet.
    void refresh(Index& index);
    // Counts a connection of `generation` about to be made, if none of an older one is open.
    [[nodiscard]] bool may_open(std::uint64_t generation);
    void closed(std::uint64_t generation);

    fs::path folder_;
    std::string identity_;
    std::atomic<std::uint64_t> generation_{0};
    Guarded<Index> index_;
    Guarded<std::optional<std::string>> key_id_;
    Guarded<std::set<std::string>> measuring_;
    // Connections open, the writer and readers lent or idle, by the generation they were made
    // in, behind the "open lock"; declared before the readers, which tell it as they close.
    std::mutex open_lock_;
    std::map<std::uint64_t, std::size_t> open_;
    Guarded<std::vector<std::unique_ptr<Index>>> readers_;  // idle ones, "readers lock"
    // The generation the writer is counted in while it is open; under the "db lock".
    std::optional<std::uint64_t> writer_counted_;
};

struct ChunkTotals {
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    bool operator==(const ChunkTotals&) const = default;
};

// The rule of account folder names and set names: 1 to 128 ASCII letters, digits, "-", "_".
[[nodiscard]] bool is_store_name(std::string_view name);
// Whether the text is exactly 64 hex digits, either case.
[[nodiscard]] bool is_chunk_hash(std::string_view text);
// The hash as the index keeps it: ASCII letters lowered.
[[nodiscard]] std::string index_hash(std::string_view hash);
// The same, appended to `out`: many hashes in one buffer cost one allocation.
void append_index_hash(std::string& out, std::string_view hash);

// An account folder made by an older store keeps its runs in `snapshots`: give that folder
// the name `archives` when nothing of that name is there yet.
[[nodiscard]] StoreResult<void> rename_snapshots_folder(const fs::path& account_folder);

// --- Index routines: each runs under the "db lock" its caller holds. ---

// A kept total of `meta`; 0 when the row is missing.
[[nodiscard]] StoreResult<std::int64_t> meta_value(Index& index, std::string_view key);
// Moves the kept totals by the changes given; nothing runs when both are 0.
[[nodiscard]] StoreResult<void> adjust_totals(Index& index, std::int64_t chunks, std::int64_t bytes);
// Sets the kept totals from the `chunks` table.
[[nodiscard]] StoreResult<void> fill_totals(Index& index);
// Enters every chunk a run names directly (its manifest and reference list chunks) into
// `bookkeeping`, lower-cased, in one transaction.
[[nodiscard]] StoreResult<void> add_run_to_bookkeeping(Index& index, const SnapshotHeader& header);
// Whether every hash of `bookkeeping` a run needs is there.
[[nodiscard]] StoreResult<bool> run_in_bookkeeping(Index& index, const SnapshotHeader& header);
// Rows of `chunks` deleted for one pack.
[[nodiscard]] StoreResult<std::int64_t> drop_pack_rows(Index& index, std::string_view pack);
// Deletes a pack's rows and takes what they held off the kept totals: the rows deleted and
// the bytes they held. The caller holds a transaction.
[[nodiscard]] StoreResult<ChunkTotals> drop_pack(Index& index, std::string_view pack);
// What the index places in one pack.
[[nodiscard]] StoreResult<ChunkTotals> pack_chunk_totals(Index& index, std::string_view pack);

// Nothing when every hash of `first`, then of `second`, is held; else SnapshotIncomplete
// with the first that is not. Takes the "db lock" itself, once for the whole list.
[[nodiscard]] StoreResult<void> require_held(AccountStore& store, std::span<const std::string> first,
                                             std::span<const std::string> second = {});

}  // namespace ostrel
