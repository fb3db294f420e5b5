#pragma once
// Chore notes in a folder (the data root): "last-{chore}.json" says what a chore's last run
// said and when; "running-{chore}.json" says that a run is under way. They are the only
// channel between a chore run from the command line and a running store, so a missing or
// unreadable note reads as none. Written straight over their own name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "records/chore.h"

namespace ostrel {

// The wall clock in whole seconds since 1970 UTC; 0 when it reads before 1970.
[[nodiscard]] std::uint64_t unix_now(const Clock& clock = SystemClock::instance());

// The note's JSON bytes: two-space indentation, no newline at the end.
[[nodiscard]] std::string write_chore_note(const ChoreNote& note);

// Writes "last-{chore}.json" in the folder; a failure is logged and otherwise ignored.
void note_chore_done(const std::filesystem::path& folder, std::string_view chore, const ChoreNote& note);
void note_chore_done_now(const std::filesystem::path& folder, std::string_view chore, std::string said,
                         std::optional<std::uint64_t> took_seconds, bool problem);
void note_chore_ok_now(const std::filesystem::path& folder, std::string_view chore, std::string said,
                       std::uint64_t took_seconds);
[[nodiscard]] std::optional<ChoreNote> read_chore_note(const std::filesystem::path& folder, std::string_view chore);

// Writes "running-{chore}.json" with this process's id and gives its path, also when the
// write failed (logged). The caller removes the file when the chore ends.
[[nodiscard]] std::filesystem::path note_chore_under_way(const std::filesystem::path& folder,
                                                         std::string_view chore, std::string_view by);
[[nodiscard]] std::optional<ChoreUnderWay> read_chore_under_way(const std::filesystem::path& folder,
                                                                std::string_view chore);

// Removes the "running-{chore}.json" note it holds when it is dropped.
class ChoreUnderWayGuard {
public:
    explicit ChoreUnderWayGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ChoreUnderWayGuard(const ChoreUnderWayGuard&) = delete;
    ChoreUnderWayGuard& operator=(const ChoreUnderWayGuard&) = delete;
    ~ChoreUnderWayGuard();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// OSTREL_CHORE_BY when set and not blank (untrimmed), else "the schedule, or a hand".
[[nodiscard]] std::string chore_started_by();

}  // namespace ostrel
