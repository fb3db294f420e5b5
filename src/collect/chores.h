#pragma once
// The notes by which the settings page, the letters and the health probe learn of the
// weekly chores: "running-{chore}.json" while one runs, "last-{chore}.json" when it ended.
// Written by the activity module, as every chore's notes are; a note that cannot be written
// is logged at WARN and the chore goes on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::collect {

// Who started the chore: OSTREL_CHORE_BY when set and not blank, else "the schedule, or a hand".
[[nodiscard]] std::string chore_started_by();

// The under-way note, removed when the guard is dropped (a failure to remove is passed over).
class ChoreUnderWay {
public:
    ChoreUnderWay(std::filesystem::path folder, std::string chore);
    ChoreUnderWay(const ChoreUnderWay&) = delete;
    ChoreUnderWay& operator=(const ChoreUnderWay&) = delete;
    ~ChoreUnderWay();
    // Removes the note now.
    void end();

private:
    std::filesystem::path file_;
    bool written_ = false;
};

// The under-way notes of the collection and the verification: begun here, removed when the
// guard is dropped.
[[nodiscard]] std::optional<ChoreUnderWay> begin_collection_chore(const std::filesystem::path& root);
[[nodiscard]] std::optional<ChoreUnderWay> begin_verification_chore(const std::filesystem::path& root);

// Writes "last-{chore}.json" stamped with the present time.
void note_chore_done(const std::filesystem::path& folder, std::string_view chore, std::string_view said,
                     std::uint64_t took_seconds, bool problem);

// Why a chore that removes or reads the whole store must wait: a data move recorded in the
// home folder's move.json that is copying, closing or switching in another process still
// running. None when there is no such move (or no readable record).
[[nodiscard]] std::optional<std::string> data_move_elsewhere(const std::filesystem::path& home);

}  // namespace ostrel::collect
