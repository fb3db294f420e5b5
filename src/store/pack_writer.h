#pragma once
// The one writer of pack files: a pack's bytes into its locked `.part`, the `.part` made its
// `.pack`, and the rows that make its chunks held. Uploads and compaction both write through it.
//
// The states of a pack file, what a crash leaves in each, and who clears it:
// 1. `<name>.pack.part`: being written through a PartFile (by an upload, or by compaction's
//    rewrite), locked while its writer lives and removed again unless it is published; then
//    flushed and renamed to `<name>.pack`, and the folder flushed. A crash leaves the `.part`,
//    which no row names and no client was told of; collection lists it as a leftover once it
//    is older than the grace and removes it.
// 2. `<name>.pack` without rows: named, its rows not yet committed. A crash leaves a whole
//    file that no row names; the client was not answered and sends its chunks again.
//    Collection finds it holds no live chunk and deletes it as an orphan, after the grace.
// 3. Indexed: its rows and the account's totals committed in one transaction; only now is
//    the pack answered as stored. A pack that brought no chunk the index lacked is removed
//    again at once; a crash before that leaves state 2.
// 4. Compacted or dropped, by collection only, under the account's gate. A compaction writes
//    the new pack through 1 and 2, moves the kept rows to it in one transaction, reads every
//    moved chunk back and only then removes the old file (a failed read-back points the rows
//    back and removes the new file). A dropped pack's rows leave the index with its totals
//    in one transaction before its file goes. A crash between the rows and the file leaves
//    a file without rows: state 2, cleared by the next collection.
// 5. Removed.
//
// The `.part` lock is only ever tried, never waited for: an upload holds it while it waits for
// the account's gate, and compaction, which holds the gate, locks a `.part` of a new name of
// its own, so the two never wait on each other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "store/account.h"
#include "store/error.h"

namespace ostrel {

// One chunk of a pack as its index names it.
struct PackEntry {
    std::string hash;  // the chunk's SHA-256 as 64 hex digits, either case, kept as sent
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A pack's `.part` file being written, locked for as long as this value lives so that a sweep
// does not take it for a dead writer's leftover. Removed again unless it was published.
class PartFile {
public:
    // Makes the folder of the pack `name` and its `.part`, new, under a name no other writer uses.
    [[nodiscard]] static platform::IoResult<PartFile> create(const AccountStore& store, std::string name);
    // The same, holding `bytes` and flushed: ready to publish. `exact_mode`, when given, is its
    // mode whatever the umask.
    [[nodiscard]] static platform::IoResult<PartFile> written(const AccountStore& store, std::string name,
                                                              std::string_view bytes,
                                                              std::optional<unsigned> exact_mode = std::nullopt);
    PartFile(PartFile&& o) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile();

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] platform::IoResult<void> write(std::string_view bytes) { return file_.write_all(bytes); }
    // The same for one piece of many: the system begins writing it to the disk at once, so that
    // the flush at the end finds little left to do.
    [[nodiscard]] platform::IoResult<void> write_ahead(std::string_view bytes) {
        auto w = file_.write_all(bytes);
        if (w) file_.start_writeback(written_, bytes.size());
        written_ += bytes.size();
        return w;
    }
    [[nodiscard]] platform::IoResult<void> sync() { return file_.sync(); }
    // State 1 to 2: renames it to the pack's `.pack`, flushes the folder, and checks that the
    // disk shows the pack named and its `.part` gone. Called once, with the bytes flushed.
    [[nodiscard]] StoreResult<void> publish();

private:
    PartFile(std::string name, fs::path part, fs::path pack, platform::File file);
    std::string name_;
    fs::path part_;  // empty once renamed, and in a value moved from
    fs::path pack_;
    platform::File file_;
    std::uint64_t written_ = 0;  // by write_ahead
};

// Nothing when the pack is in the one state rows may be committed to name it: its file is named
// and a regular file, and its `.part` is gone. Else the disk's failure: a stat the disk fails,
// or a file gone under the store, is an error to answer, never a fault of the program. Costs
// two file-system looks.
[[nodiscard]] StoreResult<void> check_pack_published(const AccountStore& store, std::string_view pack);

// An upload's pack, its bytes flushed in `part`, made its `.pack` with its rows recorded, under
// the account's gate, after the quota check when there is a quota (`quota` is the account's
// byte limit). Held copies of its chunks found unsound are replaced by its own. Answers the
// chunks added; a pack that added none is removed again.
[[nodiscard]] StoreResult<std::int64_t> publish_pack(AccountStore& store, PartFile& part,
                                                     const std::vector<PackEntry>& entries,
                                                     std::optional<std::int64_t> quota);

}  // namespace ostrel
