#pragma once
// One serving store to a root: two would each take the other's packs for strays and race over
// every index. The hold is a lock on `serving.lock` in the root, the kernel's, so it goes with
// its holder however that ends; the file holds the holder's process id for the one refused.
//
// A lock holds one file, not a name: a root put back as a copy at the same place (a restore
// onto a new disk mounted where the old one was) brings a `serving.lock` nobody has locked. So
// the root watch asks the hold at every turn whether the file there is still the one locked,
// and a root that is not is locked again before it is served, or kept from computers while
// another store holds it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/lock.h"

namespace ostrel::serve {

namespace fs = std::filesystem;

class RootHold {
public:
    // Takes the root's lock, or says who holds it, with what to do.
    [[nodiscard]] static Result<std::shared_ptr<RootHold>> take(const fs::path& root);

    enum class Kept {
        Same,       // the file locked is the one at the root
        Again,      // the root holds another file, now locked: its handles are to be opened afresh
        Elsewhere,  // the root holds another file, which another store has locked
        Unsure,     // the file could not be looked at or locked: the disk's trouble
    };
    struct Keeping {
        Kept kept = Kept::Same;
        std::string why;  // Elsewhere, Unsure: in words ("another store is serving ...")
    };
    // Whether this store holds the root as it is now, locking it again when the file there is
    // not the one it locked. Only a lock taken replaces the one held.
    [[nodiscard]] Keeping keep();

private:
    RootHold(fs::path root, platform::FileLock lock) : root_(std::move(root)), held_(std::move(lock)) {}
    fs::path root_;
    std::mutex lock_;  // "root hold lock"
    platform::FileLock held_;
};

}  // namespace ostrel::serve
