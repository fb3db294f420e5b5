#pragma once
// Where pack files lie, and reading chunks back: which of a list the account lacks, and one
// chunk's bytes wherever the index places them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "store/account.h"

namespace ostrel {

// packs/<first two characters>/<name>.pack in the account's folder (the name has at least two).
[[nodiscard]] fs::path pack_path(const AccountStore& store, std::string_view pack);
// The same with `.pack.part`: the pack while it is being written.
[[nodiscard]] fs::path pack_part_path(const AccountStore& store, std::string_view pack);
// Nothing when the pack is in the one state rows may be committed to name it: its file is named
// and a regular file, and its `.part` is gone. Else the disk's failure: a stat the disk fails,
// or a file gone under the store, is an error to answer, never a fault of the program. Costs
// two file-system looks.
[[nodiscard]] StoreResult<void> check_pack_published(const AccountStore& store, std::string_view pack);

// The hashes of the list that the index has no row for, in the given order, repeats kept.
[[nodiscard]] StoreResult<std::vector<std::string>> missing_chunks(
    AccountStore& store, const std::vector<std::string>& hashes);

// One chunk's bytes. BadName for a hash that is not 64 hex digits, NoSuchChunk when the
// account does not hold it. A pack moved by a compaction between the look-up and the read is
// looked up again.
// The chunk's SHA-256 is checked: bytes that are not the chunk, a pack cut short before it or
// a pack gone are answered as Damaged, and the chunk (for a pack gone, every chunk of it)
// stops counting as held.
[[nodiscard]] StoreResult<std::string> read_chunk(AccountStore& store, std::string_view hash);

// The check of a chunk sent from its pack a piece at a time, so that its bytes are read once:
// `take` is given them in order as they are read. It answers false once more came than the
// chunk holds, and with the last of them when what came is not the chunk; the chunk then stops
// counting as held, as read_chunk strikes a damaged one. Whoever sends the chunk must not send
// its last piece before `take` accepted it.
class ChunkCheck {
public:
    ChunkCheck(std::shared_ptr<AccountStore> store, std::string hash, std::string pack, std::int64_t offset,
               std::int64_t length);
    [[nodiscard]] bool take(std::string_view bytes);
    // Why take answered false: the chunk found damaged, or more bytes than it holds.
    [[nodiscard]] const std::optional<StoreError>& failure() const { return failure_; }

private:
    std::shared_ptr<AccountStore> store_;
    std::string hash_;
    std::string pack_;
    std::int64_t offset_ = 0;
    std::int64_t length_ = 0;
    std::int64_t seen_ = 0;
    crypto::Sha256 sum_;
    std::optional<StoreError> failure_;
};

// Chunks of at most this many bytes are read and checked whole before they are answered;
// larger ones are checked as they are sent, so that a slow reader does not keep one whole.
inline constexpr std::uint64_t kCheckedWhole = 64 * 1024;

// A chunk ready to be sent: read_chunk's look-up (the same errors) and, for a chunk of at
// most kCheckedWhole bytes, its bytes read and checked (the same errors again); for a larger
// one, its place in its pack, the pack kept open for it to be sent from, and the check its
// bytes go through as they are.
struct ChunkToSend {
    std::optional<std::string> bytes;
    std::shared_ptr<const platform::File> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::shared_ptr<ChunkCheck> check;
};
[[nodiscard]] StoreResult<ChunkToSend> open_chunk(const std::shared_ptr<AccountStore>& store, std::string_view hash);
// For an answer that carries no body (HEAD): the chunk that would be sent from its pack read
// through its check now, a piece at a time, so that a damaged one is answered as damaged
// rather than as held. Nothing to do for one already read whole.
[[nodiscard]] StoreResult<void> check_unsent(ChunkToSend& chunk);

// Closes the pack file at `path` if chunk reads keep it open: for whoever removes a pack, so
// that its disk space comes back at once.
void forget_open_pack(const fs::path& path);
// The same for every pack under `folder`: for whoever removes a whole account.
void forget_open_packs_under(const fs::path& folder);

// Strikes from the index every chunk of a pack whose file is gone, so they stop counting as
// held: the rows dropped. Nothing is struck while the account's folder is not the one this
// store opened (a disk unplugged leaves an empty mount point where every pack looks gone).
[[nodiscard]] StoreResult<std::int64_t> forget_lost_pack(AccountStore& store, std::string_view pack);

}  // namespace ostrel
