/*
 * Keeps a note on disk for as long as a chore's guard lives, and tells a chore whether a data move
 * in another process stands in its way. The notes themselves are written by the activity module;
 * the guard holds only the path it got back, for removal.
 */
#include "collect/chores.h"

#include <system_error>

#include "activity/chore.h"
#include "platform/files.h"
#include "platform/process.h"
#include "records/move.h"
#include "time_words/time_words.h"

namespace ostrel::collect {

namespace fs = std::filesystem;

// The notes are the activity module's, so that every chore writes and reads them alike.
std::string chore_started_by() { return ostrel::chore_started_by(); }

ChoreUnderWay::ChoreUnderWay(fs::path folder, std::string chore)
    : file_(note_chore_under_way(folder, chore, chore_started_by())), written_(true) {}

ChoreUnderWay::~ChoreUnderWay() { end(); }

std::optional<ChoreUnderWay> begin_collection_chore(const fs::path& root) {
    // Built in place because the guard can be neither copied nor moved.
    return std::optional<ChoreUnderWay>(std::in_place, root, "collection");
}

std::optional<ChoreUnderWay> begin_verification_chore(const fs::path& root) {
    return std::optional<ChoreUnderWay>(std::in_place, root, "verification");
}

void ChoreUnderWay::end() {
    if (!written_) return;
    // Cleared first, so the destructor after an explicit end() does not remove the name again,
    // when it might be a later run's note.
    written_ = false;
    (void)platform::remove_name(file_);
}

void note_chore_done(const fs::path& folder, std::string_view chore, std::string_view said,
                     std::uint64_t took_seconds, bool problem) {
    note_chore_done_now(folder, chore, std::string(said), took_seconds, problem);
}

std::optional<std::string> data_move_elsewhere(const fs::path& home) {
    auto bytes = platform::read_file(home / "move.json");
    if (!bytes) return std::nullopt;
    auto record = read_move_record(*bytes);
    if (!record) return std::nullopt;
    bool under_way = record->state == MoveState::copying || record->state == MoveState::closing ||
                     record->state == MoveState::switching;
    // A move does not block its own process, and a record left behind by a process that has ended
    // blocks nobody.
    if (!under_way || record->pid == platform::current_process_id() || !platform::process_alive(record->pid)) {
        return std::nullopt;
    }
    return "the store's data is being moved to " + record->to.string() + " - asked for " +
           time_words::stamp_with_ago(std::to_string(record->started)) + " by " + record->by +
           " - and this waits until that is done";
}

}  // namespace ostrel::collect
