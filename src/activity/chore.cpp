/*
 * Keeps two small JSON records per chore in a folder, one for the last finished run and one for a
 * run in progress, and reads either back as an optional. Finished notes pass through one path: one
 * wrapper fills in that there was no problem, the next stamps the time, and note_chore_done
 * formats and writes. For a run in progress, the path given back is what a ChoreUnderWayGuard
 * takes to delete the file at the end of its scope. A failed write ends in a warning in the log,
 * and the caller is not told.
 */
#include "activity/chore.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "json/json.h"
#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

fs::path note_path(const fs::path& folder, std::string_view chore) {
    return folder / fmt::format("last-{}.json", chore);
}
fs::path under_way_path(const fs::path& folder, std::string_view chore) {
    return folder / fmt::format("running-{}.json", chore);
}

// Straight over the file's own name: readers treat a half-written note as none.
std::error_code write_straight(const fs::path& path, std::string_view bytes) {
    auto file = platform::File::create_truncate(path);
    if (!file) return file.error();
    if (auto w = file->write_all(bytes); !w) return w.error();
    // Closing is checked too, because some file systems report a failed write only then.
    if (auto c = file->close(); !c) return c.error();
    return {};
}

// A missing file, a failed read and bytes that do not parse as T all give nullopt, so callers
// cannot tell them apart.
template <class T>
std::optional<T> read_record(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    auto record = json::read<T>(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace

std::uint64_t unix_now(const Clock& clock) {
    std::int64_t s = clock.seconds_since_1970();
    // A plain cast would wrap: -1 would become the largest 64-bit value instead of 0.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string write_chore_note(const ChoreNote& note) {
    // Members in their fixed order; took_seconds only when given, problem only when true.
    std::string out = fmt::format("{{\n  \"when\": {},\n  \"said\": {}", note.when, json::write(note.said));
    if (note.took_seconds) out += fmt::format(",\n  \"took_seconds\": {}", *note.took_seconds);
    if (note.problem) out += ",\n  \"problem\": true";
    out += "\n}";
    return out;
}

void note_chore_done(const fs::path& folder, std::string_view chore, const ChoreNote& note) {
    if (auto ec = write_straight(note_path(folder, chore), write_chore_note(note))) {
        log_target("ostrel_store::activity")->warn("could not note the {}: {}", chore, ec.message());
    }
}

void note_chore_done_now(const fs::path& folder, std::string_view chore, std::string said,
                         std::optional<std::uint64_t> took_seconds, bool problem) {
    note_chore_done(folder, chore, ChoreNote{unix_now(), std::move(said), took_seconds, problem});
}

void note_chore_ok_now(const fs::path& folder, std::string_view chore, std::string said,
                       std::uint64_t took_seconds) {
    note_chore_done_now(folder, chore, std::move(said), took_seconds, false);
}

std::optional<ChoreNote> read_chore_note(const fs::path& folder, std::string_view chore) {
    return read_record<ChoreNote>(note_path(folder, chore));
}

fs::path note_chore_under_way(const fs::path& folder, std::string_view chore, std::string_view by) {
    fs::path path = under_way_path(folder, chore);
    std::string bytes = fmt::format("{{\n  \"pid\": {},\n  \"started\": {},\n  \"by\": {}\n}}",
                                    static_cast<std::uint32_t>(::getpid()), unix_now(), json::write(std::string(by)));
    if (auto ec = write_straight(path, bytes)) {
        log_target("ostrel_store::activity")->warn("could not say the {} is under way: {}", chore, ec.message());
    }
    return path;
}

std::optional<ChoreUnderWay> read_chore_under_way(const fs::path& folder, std::string_view chore) {
    return read_record<ChoreUnderWay>(under_way_path(folder, chore));
}

// The file may not be there, since the path is handed out even when the write failed, so the
// result of the removal is dropped.
ChoreUnderWayGuard::~ChoreUnderWayGuard() {
    (void)platform::remove_name(path_);
}

std::string chore_started_by() {
    const char* by = std::getenv("OSTREL_CHORE_BY");
    if (by != nullptr) {
        std::string_view value(by);
        // A value that is not valid UTF-8 counts as unset.
        if (text::is_valid_utf8(value) && !text::trim(value).empty()) return std::string(value);
    }
    return "the schedule, or a hand";
}

}  // namespace ostrel
