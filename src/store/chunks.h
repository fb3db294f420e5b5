#pragma once
// Where pack files lie, and reading chunks back: which of a list the account lacks, and one
// chunk's bytes wherever the index places them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// The hashes of the list that the index has no readable row for, in the given order, repeats
// kept. Each is looked up exactly as given: the index holds hashes in lower case, so another
// spelling of a held hash is missing.
[[nodiscard]] StoreResult<std::vector<std::string>> missing_chunks(
    AccountStore& store, const std::vector<std::string>& hashes);
// The same for a list of `count` hashes, `hash(i)` the i-th: the places in it of those missing.
[[nodiscard]] StoreResult<std::vector<std::size_t>> missing_places(
    AccountStore& store, std::size_t count, const std::function<std::string_view(std::size_t)>& hash);

// One chunk's bytes. BadName for a hash that is not 64 hex digits, NoSuchChunk when the
// account does not hold it. A pack moved by a compaction between the look-up and the read is
// looked up again.
// The chunk's SHA-256 is checked: bytes that are not the chunk, a pack cut short before it or
// a pack gone (shown gone, as forget_lost_packs says) are answered as ChunkDamaged, and the
// chunk (for a pack gone, every chunk of it) stops counting as held. A pack that only fails
// to open is Io.
[[nodiscard]] StoreResult<std::string> read_chunk(AccountStore& store, std::string_view hash);

// read_chunk for an answer, which holds the chunk whole until the computer has taken it: once
// the chunk is found, and before any byte is read, `room` is asked with its length whether it
// may be held. When it answers false nothing is read and the answer is none.
[[nodiscard]] StoreResult<std::optional<std::string>> read_chunk_within(
    AccountStore& store, std::string_view hash, const std::function<bool(std::uint64_t length)>& room);

// Closes the pack file at `path` if chunk reads keep it open: for whoever removes a pack, so
// that its disk space comes back at once.
void forget_open_pack(const fs::path& path);
// The same for every pack under `folder`: for whoever removes a whole account.
void forget_open_packs_under(const fs::path& folder);

// A chunk the index places in a pack, whose copy there is not the chunk or cannot be read.
struct UnsoundCopy {
    std::string hash;  // as the index keeps it
    std::string pack;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};
// Of the chunks named (as sent), those the index holds whose held copy does not read back as
// the chunk: each read and hashed. Nothing is struck: an upload that carries the chunk again
// replaces the row in the commit of its own rows.
[[nodiscard]] StoreResult<std::vector<UnsoundCopy>> unsound_held_copies(AccountStore& store,
                                                                        const std::vector<std::string>& hashes);

// What was found of a pack whose file would not open as not there.
enum class PackLoss {
    Lost,        // absent from two fresh listings of its folder, a moment apart, the folder
                 // listed in `packs` each time, on a sound root
    Listed,      // its folder lists it: the disk answered ENOENT for a moment
    FolderAway,  // its folder (`packs/<xx>`, or `packs` itself) is not there or would not
                 // list: a folder out of sight, its packs whole wherever it went
    Unsure,      // the account's folder is not the one opened or the root's marker does not
                 // read: a disk away, not a pack lost
};
// How long the second look for a lost pack waits after the first.
inline constexpr std::chrono::milliseconds kLostPackRecheck{250};

struct LostPack {
    PackLoss found = PackLoss::Unsure;
    std::int64_t struck = 0;  // rows dropped: only when Lost
};
// Strikes from the index every chunk of each pack whose file is gone, so they stop counting as
// held, but only on evidence that holds (PackLoss::Lost): a failed open or stat alone, or an
// empty mount point where a disk was unplugged, never costs a row. One answer per pack, in
// order; the strikes go in one transaction.
[[nodiscard]] StoreResult<std::vector<LostPack>> forget_lost_packs(AccountStore& store,
                                                                  const std::vector<std::string>& packs);

}  // namespace ostrel
