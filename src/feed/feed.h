#pragma once
// The releases folder, <home>/releases: the release files the store hands out to computers or
// installs for itself, and beside them the catalog releases.json, one `Release` per file.
//
// Invariants:
// 1. The catalog is only ever replaced whole: written as releases.json.part, then renamed
//    over releases.json. A reader sees the old catalog or the new one, never half of one.
// 2. Every read-modify-write of the catalog in this process holds the "catalog lock", so two
//    listings that both find the folder changed cannot write the same .part file at once;
//    across processes the writing of the .part file and its rename hold releases.json.lock.
// 3. Every listing reconciles the catalog with the files present: a file that appeared is
//    catalogued, one whose size changed is hashed again, one that is gone is forgotten.
//
// Every operation blocks (callers run it as a blocking job) and fails with one text meant for
// the operator, which callers show or log unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/clock.h"
#include "records/release.h"
#include "records/version.h"

namespace ostrel::feed {

namespace fs = std::filesystem;

template <class T>
using Said = tl::expected<T, std::string>;

// <home>/releases
[[nodiscard]] fs::path releases_folder(const fs::path& home);

// The kind and version of a release file by its name, letter case not counted:
// "ostrel-store-<version>...(.zip|.exe)" is the store's, "ostrel-<version>.msi" the client's.
// The version text is taken from the lower-cased name. None for any other name.
[[nodiscard]] std::optional<std::pair<ProductKind, std::string>> release_file_kind(std::string_view name);

// Lower-case hex SHA-256 of a file, read in pieces; "reading {path}: {error}" on failure.
[[nodiscard]] Said<std::string> file_sha256(const fs::path& path);

// releases.json of the folder; a missing file is an empty catalog.
[[nodiscard]] Said<Catalog> read_catalog(const fs::path& folder);
// Replaces releases.json of the (existing) folder with these records, in this order.
[[nodiscard]] Said<void> write_catalog(const fs::path& folder, const std::vector<Release>& records);

// Puts a release taken from the archive into the catalog, keeping the notes of an earlier
// record of the same file; `seen` becomes now.
[[nodiscard]] Said<void> record_release(const fs::path& home, const Release& release,
                                        const Clock& clock = SystemClock::instance());

// The release files present, in the release order, with what the catalog says of them; the
// catalog is written back when the folder changed. A missing folder lists as empty.
[[nodiscard]] Said<std::vector<Release>> read_releases(const fs::path& home,
                                                       const Clock& clock = SystemClock::instance());

// Removes one release file by its name, then lists the folder again.
[[nodiscard]] Said<void> remove_release(const fs::path& home, std::string_view file);

// Keeps the operator's notes (trimmed; empty clears them) with a release present.
[[nodiscard]] Said<void> set_release_notes(const fs::path& home, std::string_view file, std::string_view notes,
                                           const Clock& clock = SystemClock::instance());

// The client releases of a listing, copied whole, in the order given.
[[nodiscard]] std::vector<Release> list_client_releases(const std::vector<Release>& records);

}  // namespace ostrel::feed
