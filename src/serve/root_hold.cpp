/*
 * Locks a root for one store and checks later that the lock still covers the file found there.
 * Both entry points go through lock_root, which sorts a failure into held by another store or a
 * system error. RootHold::take turns that into an Error at start-up, while keep turns it into a
 * Kept value and can be called repeatedly.
 */
#include "serve/root_hold.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "text/unicode.h"

namespace ostrel::serve {

namespace {

// The lock taken, its note written; or why not: another store holds it (`held`), or the step
// named failed with the system's error.
struct Refusal {
    // A whole sentence when held; otherwise just the step, such as "locking <path>", which words()
    // completes with the cause.
    std::string why;
    bool held = false;
    std::string cause;
    [[nodiscard]] std::string words() const { return held ? why : why + ": " + cause; }
};

tl::expected<platform::FileLock, Refusal> lock_root(const fs::path& root) {
    const fs::path path = root / "serving.lock";
    auto lock = platform::FileLock::try_lock(path);
    if (!lock) {
        if (!platform::FileLock::is_held(lock.error()))
            return tl::unexpected(Refusal{"locking " + path.string(), false, lock.error().message()});
        std::string holder;
        if (auto note = platform::read_file(path)) holder = std::string(text::trim(*note));
        // The note is written only after the lock is taken, so a holder may have none yet; an
        // unreadable note also ends here.
        if (holder.empty())
            return tl::unexpected(
                Refusal{fmt::format("another store is serving {} already: it holds {}", root.string(), path.string()), true, {}});
        return tl::unexpected(
            Refusal{fmt::format("another store is serving {} already, as process {}", root.string(), holder), true, {}});
    }
    if (auto noted = lock->set_note(fmt::format("{}\n", platform::current_process_id())); !noted)
        return tl::unexpected(Refusal{"writing " + path.string(), false, noted.error().message()});
    return std::move(*lock);
}

}  // namespace

Result<std::shared_ptr<RootHold>> RootHold::take(const fs::path& root) {
    auto lock = lock_root(root);
    if (!lock) {
        if (!lock.error().held) return tl::unexpected(Error(lock.error().cause).context(lock.error().why));
        return fail(lock.error().why + ".  Stop it first, or start this one with another root.");
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<RootHold>(new RootHold(root, std::move(*lock)));
}

RootHold::Keeping RootHold::keep() {
    std::lock_guard held(lock_);
    const fs::path path = root_ / "serving.lock";
    auto same = held_.locks(path);
    if (!same) return {Kept::Unsure, fmt::format("{} could not be looked at ({})", path.string(), same.error().message())};
    if (*same) return {Kept::Same, {}};
    // held_ is untouched until this succeeds, so after a refusal the next call finds the mismatch
    // again and retries.
    auto lock = lock_root(root_);
    if (!lock) return {lock.error().held ? Kept::Elsewhere : Kept::Unsure, lock.error().words()};
    held_ = std::move(*lock);  // the file of the root that went is let go
    return {Kept::Again, {}};
}

}  // namespace ostrel::serve
