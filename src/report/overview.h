#pragma once
// The look over the whole store, built on demand and kept nowhere: every account (in the
// credentials file or only a folder under the root), what its index holds, its computers as
// the registry knows them, its archives as their folders describe them, and the archives
// that may be waste with the sentence saying why. Reports, letters, the hourly look and the
// admin pages read it; nothing in it points back at the registry, an index or a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "accounts/handle.h"
#include "registry/registry.h"
#include "store/root.h"

namespace ostrel::report {

struct ArchiveOverview {
    std::string set_id;
    std::uint64_t runs = 0;
    std::optional<std::string> first_run;
    std::optional<std::string> last_run;
    std::optional<std::int64_t> files;   // the newest run's FileCount, when measured
    std::optional<std::int64_t> bytes;   // what the newest run occupies, when measured
    std::optional<std::uint64_t> chunks;
    std::optional<std::int64_t> described;  // bytes_described of archive.json
    friend bool operator==(const ArchiveOverview&, const ArchiveOverview&) = default;
};

struct ComputerOverview {
    std::string device_id;
    std::string label;
    std::optional<std::string> group;
    bool support_computer = false;
    std::string enrolled;                // times shown as text: stored_time_text of the row's
    std::optional<std::string> last_run;
    std::optional<std::uint64_t> days_since_run;
    bool quiet = false;
    std::optional<std::string> superseded_at;
    std::optional<std::string> superseded_by;
    std::optional<std::string> revoked_at;
    bool signed_itself_out = false;
    std::optional<std::string> version;
    std::optional<std::string> refused_version;
    std::optional<std::string> refused_since;
    std::optional<std::uint64_t> refused_days;
    std::vector<ArchiveOverview> archives;
    friend bool operator==(const ComputerOverview&, const ComputerOverview&) = default;
};

struct WasteEntry {
    ArchiveOverview archive;
    std::string why;
    std::optional<std::string> computer;  // the owner's label; none for an archive nobody owns
    friend bool operator==(const WasteEntry&, const WasteEntry&) = default;
};

struct AccountOverview {
    std::string id;  // the folder
    std::string name;
    bool used = false;  // the folder exists
    bool has_credential = false;
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> quota_bytes;
    std::vector<ComputerOverview> computers;  // oldest enrolment first
    std::vector<ArchiveOverview> unowned;
    std::vector<WasteEntry> waste;
    friend bool operator==(const AccountOverview&, const AccountOverview&) = default;
};

struct StoreOverview {
    std::string root;
    std::string written;  // when the look ended, a UTC stamp
    std::uint64_t quiet_after_days = 0;
    bool sizes_measured = false;
    std::vector<AccountOverview> accounts;  // credentialed by folder, then folders without one
    friend bool operator==(const StoreOverview&, const StoreOverview&) = default;
};

// The look. A folder under accounts/ that cannot be opened as an account is left out with a
// WARN naming it; any other failure of the index or the registry ends the look.
[[nodiscard]] StoreResult<StoreOverview> look_over_store(const std::filesystem::path& root,
                                                         const accounts::Accounts& accounts, ChunkStore& chunks,
                                                         Registry& registry, std::uint64_t quiet_after_days,
                                                         bool measure_sizes);

// The computer that finally replaced `c` (c itself when nothing did), stopping at a cycle.
[[nodiscard]] const ComputerOverview& current_successor(const AccountOverview& account, const ComputerOverview& c);
// Whether no computer of the account is c's replacement.
[[nodiscard]] bool has_no_known_successor(const AccountOverview& account, const ComputerOverview& c);
// The computers c took over from, the most recent first.
[[nodiscard]] std::vector<const ComputerOverview*> replacement_chain(const AccountOverview& account,
                                                                     const ComputerOverview& c);

}  // namespace ostrel::report
