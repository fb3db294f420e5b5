#pragma once
// A store release put in place without a hand on it: once a day, at or after update.at in the
// display time zone, a store release in the releases folder newer than this store is handed to
// the store updater (`service update`, started as its own process), unless it would turn away
// computers this store serves. The running store and the updater meet only through two files
// in the home folder: apply-pending.json, written before the updater starts and settled by
// whichever program runs next, and the updater's note service-update.txt.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "records/release.h"
#include "text/values.h"

namespace ostrel {
class Registry;
}
namespace ostrel::serve {
class Piece;
}

namespace ostrel::apply {

namespace fs = std::filesystem;

// <home>/apply-pending.json and <home>/service-update.txt
[[nodiscard]] fs::path pending_path(const fs::path& home);
[[nodiscard]] fs::path update_note_path(const fs::path& home);

// apply-pending.json; none when missing, unreadable or lacking a member.
[[nodiscard]] std::optional<Pending> read_pending_update(const fs::path& home);

struct ApplyCheck {
    enum Kind { NothingNewer, TurnsAway, Newer };
    Kind kind = NothingNewer;
    Release release;       // TurnsAway, Newer
    std::string sentence;  // TurnsAway: whom it would turn away
};
// What the newest store release of the folder would do: nothing newer, turn away computers
// older than what it serves (a computer that never said its version counts), or neither.
[[nodiscard]] ApplyCheck would_turn_away(const std::vector<Release>& records, std::string_view own,
                                         const std::vector<std::optional<std::string>>& versions);

// What the running process is, as the staged update needs it.
struct ServiceFacts {
    fs::path exe;  // empty when it cannot be found
    std::optional<fs::path> settings_file;
    bool is_the_service = false;
    bool may_manage = false;
    // Where the service manager runs the updater itself (systemd), the request file that asks
    // it to: the store writes the request rather than starting an updater it has no rights for.
    std::optional<fs::path> update_request;
};

struct ApplyInputs {
    text::UpdatePolicy store = text::UpdatePolicy::notify;
    fs::path home;
    Registry* registry = nullptr;
    fs::path notes_folder;  // where the chore note "apply" is kept
    ServiceFacts facts;
    text::TimeOfDay at{4, 0};
    std::uint64_t now = 0;
    std::string own_version{kStoreVersion};
};

// One turn of the staged-update task: settles a pending update, or makes the day's attempt.
// None when there is nothing to do this turn, else the sentence of what was done.
[[nodiscard]] std::optional<std::string> apply_pending_update(const ApplyInputs& in);

// The release tasks of the running store: the look at the archive (asked every minute, due a
// day after a good look and an hour after a troubled one) and the staged update (every
// minute). `facts` is asked on each turn of the staged update.
[[nodiscard]] std::shared_ptr<serve::Piece> releases_piece(std::function<ServiceFacts()> facts);

}  // namespace ostrel::apply
