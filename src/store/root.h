#pragma once
// The data root: the folder of accounts, the format marker, and the handle through which
// every account's store is opened and later forgotten.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "store/error.h"
#include "store/guarded.h"

namespace ostrel {

namespace fs = std::filesystem;

class AccountStore;

// The data format this store writes, and the newest it reads.
inline constexpr std::uint32_t kDataFormat = 1;

class ChunkStore {
public:
    ChunkStore(fs::path root, bool on_share);

    [[nodiscard]] const fs::path& root() const { return root_; }
    // Whether the root lies on a network share: account indexes then keep a rollback journal.
    [[nodiscard]] bool on_share() const { return on_share_; }

    // The account's open store, opened on first use and shared afterwards.
    [[nodiscard]] StoreResult<std::shared_ptr<AccountStore>> open_account(std::string_view name);
    // The account's store when it is open already, else none; opens nothing.
    [[nodiscard]] std::shared_ptr<AccountStore> opened_account(std::string_view name);

    // Drops every open account (the root came back, or its share was signed in to again),
    // so each is opened afresh on its next use. Holders keep what they hold.
    void forget_open_accounts();
    // At a clean stop: takes every open index's write-ahead log back into its index.db and
    // leaves it, so each file is whole on its own, then drops them all (closing each as its
    // last holder lets it go). Uses after it still work.
    void settle_open_accounts();
    // Drops one open account; a name that is not open is no error.
    void forget_account(std::string_view name);

private:
    using OpenAccounts = std::map<std::string, std::shared_ptr<AccountStore>, std::less<>>;
    fs::path root_;
    std::unique_ptr<Guarded<OpenAccounts>> open_accounts_;  // "accounts lock"
    bool on_share_;
};

// The record of the roots this store made (`made-roots.json`): kept in `folder`, which must be
// off any data disk (beside the settings file, or the system's state folder), and carried over
// from `old_folder`, the home where an older store kept it, when the folder has none yet.
struct MadeRoots {
    fs::path folder;
    fs::path old_folder;
    const Clock* clock = nullptr;  // dates the roots noted; the machine's clock when null
};

// Whether the record would sit on the root's own disk and so go away with it: both on one
// file system that is not the system's own ("/"), which cannot go without the system.
[[nodiscard]] bool record_on_root_disk(const fs::path& root, const MadeRoots& record);

// Makes `accounts` in the root when missing, checks the format marker (writing one into a
// root that has none) and answers the handle. Nothing else is opened.
//
// With the record given, the roots made are noted in it: a root noted once and found later
// without its marker (an empty folder where it was, or no folder, its disk not mounted) is
// never a place for a new empty store, and is refused (NoStoreHere) before anything is written
// into it. A root named for the first time is made and noted.
[[nodiscard]] StoreResult<ChunkStore> open_root(const fs::path& root, bool on_share,
                                                const std::optional<MadeRoots>& record = std::nullopt);
// Nothing when the root is not one this store made (as the record notes) that has since lost
// its marker; NoStoreHere, in open_root's words, when it is. Writes nothing: for commands that
// write into a root without opening it as a store.
[[nodiscard]] StoreResult<void> check_root_not_lost(const fs::path& root, const MadeRoots& record);
// As open_root, finding out from the path whether the root lies on a network share.
[[nodiscard]] StoreResult<ChunkStore> open_root_probing(const fs::path& root,
                                                        const std::optional<MadeRoots>& record = std::nullopt);
// For a command that looks at a store the serve run made: a root folder that is not there is
// refused, naming it, rather than made anew - a disk that is not mounted would otherwise pass
// for an empty store that holds nothing wrong. Other failures name the root as well.
[[nodiscard]] Result<ChunkStore> open_root_for_command(const fs::path& root,
                                                       const std::optional<MadeRoots>& record = std::nullopt);
// Reads the root's `format` file; a missing one is written as "1\n".
[[nodiscard]] StoreResult<void> check_root_format(const fs::path& root);
// Reads and checks the root's `format` file and writes nothing: a missing one is Io (ENOENT).
// For the watch on a root that serves, which reads it at every turn.
[[nodiscard]] StoreResult<void> read_root_format(const fs::path& root);

}  // namespace ostrel
