#pragma once
// The small JSON files kept beside the data for a person looking at the root (account.json,
// computers.json, archives/<set>/archive.json), written whole through a ".part" file; the
// listings of account and archive folders that read them back; and the words of a size and
// of a local date that reports, letters and pages share.
//
// A description file is a courtesy: no failure to write one is returned to anybody. Each
// failure is logged at WARN under "describe" and the earlier file stays as it was.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/device_row.h"
#include "records/snapshot.h"
#include "store/account.h"

namespace ostrel::describe {

namespace fs = std::filesystem;

// <account>/account.json: the folder's id, the account's name, when it was written.
void write_account_json(const fs::path& account_folder, std::string_view id, std::string_view name);

// One computer of computers.json: its registry row and the set ids it owns.
using DescribedComputer = std::pair<DeviceRow, std::vector<std::string>>;
// <account>/computers.json, the rows in the order given.
void write_computers_json(const fs::path& account_folder, std::string_view account_name,
                          const std::vector<DescribedComputer>& rows);

// <archive folder>/archive.json after `run` was recorded in it; its file must already be in
// the folder, so that the count of runs includes it. `first_run` is kept from the file it
// replaces.
void write_archive_json(const fs::path& archive_folder, std::string_view set_id, const SnapshotHeader& run,
                        const std::optional<OwningComputer>& computer);

// An old `snapshots` folder of the account becomes `archives` (opening an account does it).
using ostrel::rename_snapshots_folder;

// The calendar date of the moment in the display time zone, YYYY-MM-DD.
[[nodiscard]] std::string local_date_text(std::int64_t seconds_since_1970);

// One folder under <root>/accounts and the name it goes by: the "name" of its account.json
// when that is a string, else the folder's own name.
struct AccountDir {
    std::string folder;
    std::string name;
    friend bool operator==(const AccountDir&, const AccountDir&) = default;
};
// Every account folder (a link to a folder counts), sorted by folder, then name; empty when
// <root>/accounts is missing or cannot be read.
[[nodiscard]] std::vector<AccountDir> account_dirs(const fs::path& root);
// The names of the folders under <account folder>/archives, sorted byte by byte; empty when
// it is missing or cannot be read.
[[nodiscard]] std::vector<std::string> archive_dirs(const fs::path& account_folder);

// A byte count in words: the one decimal text::size_words, not a 1024-based wording, so a
// size reads in the units its plan was typed in.
[[nodiscard]] std::string size_words(std::int64_t bytes);

}  // namespace ostrel::describe
