#pragma once
// Updating the store's own program: the steps `service update` strings together. A release is
// found in the releases folder (or named by version or file), checked against the catalog's
// digest, its program taken out of the ZIP into <home>/releases/.staging, asked its version,
// and put in the running program's place, the running one kept beside it as
// "{stem}.{version}{ext}" (ostrel-store.0.2.22 here, ostrel-store.0.2.22.exe on Windows).
//
// Every step blocks and fails with one sentence naming the file at hand and, after ": ", what
// the system said.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::upgrade {

namespace fs = std::filesystem;

struct StagedProgram {
    fs::path program;         // the program file to put in place
    std::string description;  // "the file {}" or "the release {} ({})"
};

struct EarlierCopy {
    std::string version;
    fs::path path;
};

// <home>/releases/.staging
[[nodiscard]] fs::path staging_folder(const fs::path& home);

// `what`: a file (tried first), else a version; none: the newest store release of the folder.
// A release of the folder must be the file its catalog describes (by SHA-256). `staging`, when
// given, is the folder to stage in instead of the staging folder.
[[nodiscard]] Worded<StagedProgram> find_store_release(const fs::path& home, const std::optional<std::string>& what,
                                                     const std::optional<fs::path>& staging = std::nullopt);
// The store release of that file name in the releases folder: a store release's name, a file
// there itself (not a link), catalogued, and the file its record describes. Writes nothing
// in the folder, which may belong to another user than the one asking.
[[nodiscard]] Worded<StagedProgram> find_store_release_file(const fs::path& home, std::string_view file,
                                                          const std::optional<fs::path>& staging);

// The most a release archive may inflate to, all its entries together; the program's entry
// may moreover inflate to no more than the size the archive gives it.
inline constexpr std::uint64_t kInflateLimit = 512ULL * 1024 * 1024;

// A ZIP's program taken out into the staging folder, CRC-checked, executable; any other file
// is the program itself. The folder is cleared first; an archive that inflates past `most`
// (counted as it inflates) is refused and leaves nothing there.
[[nodiscard]] Worded<StagedProgram> stage_store_program(const fs::path& file, const fs::path& home,
                                                      std::string description, std::uint64_t most = kInflateLimit,
                                                      const std::optional<fs::path>& staging = std::nullopt);

// Removes whatever is in the staging folder (or `staging`; a missing folder is nothing to remove).
[[nodiscard]] Worded<void> clear_staging(const fs::path& home, const std::optional<fs::path>& staging = std::nullopt);

// How long a program has to answer --version before it is killed and refused.
inline constexpr std::chrono::milliseconds kVersionAnswerLimit{30'000};

// Runs the program with --version: "ostrel-store {version}" answers the version. One that
// has not ended within `limit` is killed, with what it started, and refused.
[[nodiscard]] Worded<std::string> ask_release_version(const fs::path& program,
                                                    std::chrono::milliseconds limit = kVersionAnswerLimit);

// Where the running program is kept beside the new one.
[[nodiscard]] fs::path kept_copy_path(const fs::path& exe, std::string_view version);

// Copies the staged program beside the executable under a temporary name (0755), flushed;
// gives the executable its kept copy's name as a second name (a copy where there are no hard
// links), flushed, replacing an older kept copy; then renames the new program over the
// executable's path in one step and flushes the folder. A crash at any moment leaves a whole
// program at the path. Answers the kept copy's path.
[[nodiscard]] Worded<fs::path> put_release_in_place(const fs::path& exe, const fs::path& staged,
                                                  std::string_view own_version);

// Removes what an update cut short left beside the executable: its new program or the new
// kept copy, under ".{name}.new-{pid}", whose process is no longer running. Answers how many
// went; one that will not go is left for the next time. Never fails.
std::size_t clear_leftover_programs(const fs::path& exe);

// The copies kept beside the executable, newest first; the running version, folders and
// links are left out. Never fails.
[[nodiscard]] std::vector<EarlierCopy> earlier_store_copies(const fs::path& exe, std::string_view own_version);

// The kept copy of that version (by numbers); none when there is none or no version.
[[nodiscard]] std::optional<EarlierCopy> find_earlier_copy(const std::vector<EarlierCopy>& copies,
                                                           std::string_view version);

// The texts of the staging errors.
[[nodiscard]] std::string zip_error_text(int code);
[[nodiscard]] std::string writing_error_text(const fs::path& path, std::string_view error);
[[nodiscard]] std::string extracting_error_text(const fs::path& path, std::string_view error);

}  // namespace ostrel::upgrade
