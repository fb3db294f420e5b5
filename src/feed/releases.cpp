/*
 * Keeps the catalog, releases.json, in step with the release files that lie in the releases
 * folder. A scan reads the catalog, lists the folder, hashes files that are new or whose size
 * changed, drops records whose file is gone, and writes the catalog back if anything differs.
 * Listing, removing and setting notes go through that scan, while recording a taken release edits
 * the catalog directly. These entry points take the catalog lock first and work under it to the
 * end. Writing also takes a lock file, which keeps writers in other processes apart.
 */
#include "feed/feed.h"
#include "feed/internal.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "text/unicode.h"

namespace ostrel::feed {

namespace {

// "catalog lock": held from the reading of releases.json to its replacement.
std::mutex catalog_lock;

constexpr std::string_view kCatalog = "releases.json";
// Files are hashed in pieces of 64 KiB, so memory use stays the same however large the release is.
constexpr std::size_t kHashPiece = 1 << 16;

// A clock set before 1970 gives 0 here; a plain cast would turn -1 into a huge unsigned time.
std::uint64_t now_seconds(const Clock& clock) {
    auto now = clock.seconds_since_1970();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller must hold catalog_lock. std::mutex can't be locked twice by one thread, so
// remove_release and set_release_notes call this and not read_releases. Files that fail the checks
// below are passed over without an error, but a release that can't be hashed ends the whole scan,
// and nothing is written.
Worded<std::vector<Release>> read_releases_locked(const fs::path& home, const Clock& clock) {
    fs::path folder = releases_folder(home);
    auto catalog = read_catalog(folder);
    if (!catalog) return tl::unexpected(std::move(catalog.error()));
    std::vector<Release> records = std::move(catalog->releases);

    auto listed = platform::list_folder(folder);
    // No folder yet means no releases. Returning here also avoids a catalog write into a folder
    // that doesn't exist.
    if (!listed && listed.error() == std::errc::no_such_file_or_directory) return std::vector<Release>{};
    if (!listed) return tl::unexpected(fmt::format("could not read {}: {}", folder.string(), listed.error().message()));

    bool changed = false;
    std::vector<std::string> present;
    for (const platform::FolderEntry& entry : *listed) {
        // Only files of the folder itself: a link could hand out a file from anywhere.
        if (entry.kind != platform::FileKind::file) continue;
        const std::string& name = entry.name;
        const fs::path path = folder / name;
        // A name that is not UTF-8 could be neither written into the catalog nor asked for.
        if (!text::is_valid_utf8(name)) continue;
        auto kind = release_file_kind(name);
        if (!kind) continue;
        auto size_read = platform::file_size(path);
        // A file whose size can't be read counts as absent: it doesn't get into present, so a
        // record it had is dropped below.
        if (!size_read) continue;
        const std::uint64_t size = *size_read;
        // Noted before the size comparison, as an unchanged file must be in this list too or its
        // record would be erased.
        present.push_back(name);
        auto known = std::find_if(records.begin(), records.end(), [&](const Release& r) { return r.file == name; });
        // Size alone decides whether the content is read again. A record of 1000 bytes over a file
        // of 1000 bytes keeps its digest and its seen time, which makes a repeated scan cheap.
        if (known != records.end() && known->bytes == size) continue;
        auto hash = file_sha256(path);
        if (!hash) return tl::unexpected(std::move(hash.error()));
        // A file with a new size keeps its record, and with it the notes; product and version
        // follow from the name, which is the same.
        if (known != records.end()) {
            known->bytes = size;
            known->sha256 = std::move(*hash);
            known->seen = now_seconds(clock);
        } else {
            Release r;
            r.product = kind->first;
            r.version = kind->second;
            r.file = name;
            r.bytes = size;
            r.sha256 = std::move(*hash);
            r.seen = now_seconds(clock);
            records.push_back(std::move(r));
        }
        changed = true;
    }

    auto gone = std::remove_if(records.begin(), records.end(), [&](const Release& r) {
        return std::find(present.begin(), present.end(), r.file) == present.end();
    });
    // remove_if only moves the records to keep to the front; what lies from gone onward is
    // leftover and has to be erased.
    if (gone != records.end()) {
        records.erase(gone, records.end());
        changed = true;
    }
    sort_releases(records);
    // A scan that found nothing new leaves releases.json alone and needs no lock file.
    if (changed) {
        if (auto written = write_catalog(folder, records); !written) return tl::unexpected(std::move(written.error()));
    }
    return records;
}

}  // namespace

// Tries again only while another holder has the lock; a different error, such as a folder that
// can't be written, comes back at once. The waiting is counted in sleeps of 20 ms, so up to 500
// more tries follow the first before the last error is returned. The caller has to keep the result
// alive for as long as it needs the lock.
platform::IoResult<platform::FileLock> hold_write_lock(const fs::path& lock_file) {
    auto held = platform::FileLock::try_lock(lock_file);
    for (auto waited = std::chrono::milliseconds(0); !held && platform::FileLock::is_held(held.error()) &&
                                                     waited < std::chrono::seconds(10);
         waited += std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = platform::FileLock::try_lock(lock_file);
    }
    return held;
}

fs::path releases_folder(const fs::path& home) { return home / "releases"; }

// Tells product and version from the name alone, ignoring ASCII case. "Ostrel-Store-1.4.2.zip"
// loses its prefix, the run of digits and dots gives "1.4.2.", and the trailing dot is cut to
// leave "1.4.2". The store prefix has to be tested first because it also begins with the client
// prefix; a store name with a wrong extension is refused there and never tried as a client.
std::optional<std::pair<ProductKind, std::string>> release_file_kind(std::string_view name) {
    if (name.size() <= 6) return std::nullopt;
    std::string lower = text::ascii_lower(name);
    std::string_view l = lower;
    constexpr std::string_view store_prefix = "ostrel-store-";
    if (l.starts_with(store_prefix)) {
        std::string_view rest = l.substr(store_prefix.size());
        std::size_t run = 0;
        while (run < rest.size() && (is_digit(rest[run]) || rest[run] == '.')) ++run;
        std::string_view version = rest.substr(0, run);
        while (!version.empty() && version.back() == '.') version.remove_suffix(1);
        if (!parse_version(version)) return std::nullopt;
        // Text between version and extension is accepted: "ostrel-store-1.4-x64.zip" counts as
        // 1.4. Callers that build a path from the name must therefore check for separators
        // themselves.
        if (!l.ends_with(".zip") && !l.ends_with(".exe")) return std::nullopt;
        // The extension must follow the version, not overlap the prefix.
        if (l.size() < store_prefix.size() + version.size() + 4) return std::nullopt;
        return std::pair{ProductKind::store, std::string(version)};
    }
    constexpr std::string_view client_prefix = "ostrel-";
    if (l.starts_with(client_prefix) && l.ends_with(".msi") && l.size() > client_prefix.size() + 4) {
        // Here everything between prefix and extension has to parse as a version.
        // "ostrel-2.0.1.msi" has 16 characters, and taking off 7 and 4 leaves the 5 of "2.0.1".
        std::string_view version = l.substr(client_prefix.size(), l.size() - client_prefix.size() - 4);
        if (!parse_version(version)) return std::nullopt;
        return std::pair{ProductKind::client, std::string(version)};
    }
    return std::nullopt;
}

// The size is asked once, and exactly that many bytes are hashed, so bytes appended meanwhile
// don't count. A file of 150000 bytes is read as 65536, 65536 and 18928. An empty file skips the
// loop and gives the digest of no data.
Worded<std::string> file_sha256(const fs::path& path) {
    auto fail = [&](const std::error_code& ec) {
        return tl::unexpected(fmt::format("reading {}: {}", path.string(), ec.message()));
    };
    auto file = platform::File::open_read(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    crypto::Sha256 sum;
    std::string piece(kHashPiece, '\0');
    for (std::uint64_t at = 0; at < *size;) {
        // The smaller value is picked in 64 bits before the cast, so a large remainder isn't cut
        // short where size_t is narrower.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, *size - at));
        if (auto read = file->read_at(at, piece.data(), n); !read) return fail(read.error());
        sum.update(std::string_view(piece.data(), n));
        at += n;
    }
    return crypto::to_hex(sum.finish());
}

// A missing catalog is an empty one, as before the first release. A catalog that can't be read or
// parsed is an error instead, and the callers here stop on it; otherwise they would replace it
// with a fresh one and lose the notes.
Worded<Catalog> read_catalog(const fs::path& folder) {
    fs::path path = folder / kCatalog;
    auto text = platform::read_file(path);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return Catalog{};
        return tl::unexpected(fmt::format("could not read {}: {}", path.string(), text.error().message()));
    }
    auto catalog = json::read<Catalog>(*text);
    if (!catalog)
        return tl::unexpected(fmt::format("{} is not a releases manifest: {}", path.string(), catalog.error().text()));
    return std::move(*catalog);
}

// Writes the whole catalog beside the old one and then renames it into place, so a reader finds
// either the old text or the new. The callers here hold catalog_lock, and the lock file is taken
// inside it.
Worded<void> write_catalog(const fs::path& folder, const std::vector<Release>& records) {
    fs::path path = folder / kCatalog;
    fs::path part = folder / "releases.json.part";
    // Another process (a chore, the command line) may write at the same moment: the .part
    // file is one writer's from its first byte to its rename.
    auto held = hold_write_lock(folder / "releases.json.lock");
    if (!held) return tl::unexpected(fmt::format("writing {}: {}", part.string(), held.error().message()));
    Catalog catalog{records};
    if (auto w = platform::write_replacement(part, path, json::write_pretty(catalog)); !w)
        return tl::unexpected(fmt::format("writing {}: {}", part.string(), w.error().message()));
    if (auto r = platform::rename_over(part, path); !r) {
        (void)platform::remove_name(part);
        return tl::unexpected(fmt::format("replacing the manifest: {}", r.error().message()));
    }
    (void)platform::sync_parent(path);
    return {};
}

// Stores size and digest as given, without looking at the file. The seen time comes from the
// clock, and notes in the passed release are ignored in favour of those already kept for that file
// name.
Worded<void> record_release(const fs::path& home, const Release& release, const Clock& clock) {
    std::lock_guard lock(catalog_lock);
    fs::path folder = releases_folder(home);
    auto catalog = read_catalog(folder);
    if (!catalog) return tl::unexpected(std::move(catalog.error()));
    auto& records = catalog->releases;
    std::string notes;
    // The notes are copied out before the erase below, since earlier points into records.
    if (const Release* earlier = release_by_file(records, release.file)) notes = earlier->notes;
    std::erase_if(records, [&](const Release& r) { return r.file == release.file; });
    Release copy = release;
    copy.seen = now_seconds(clock);
    copy.notes = std::move(notes);
    records.push_back(std::move(copy));
    sort_releases(records);
    return write_catalog(folder, records);
}

Worded<std::vector<Release>> read_releases(const fs::path& home, const Clock& clock) {
    std::lock_guard lock(catalog_lock);
    return read_releases_locked(home, clock);
}

Worded<void> remove_release(const fs::path& home, std::string_view file) {
    // The separator check is needed beside the name check, which would let
    // "ostrel-store-1.4/x.zip" through and so reach outside the folder's own files.
    if (!release_file_kind(file) || file.find_first_of("/\\") != std::string_view::npos)
        return tl::unexpected(fmt::format("{} is not the name of a release file", file));
    std::lock_guard lock(catalog_lock);
    fs::path path = releases_folder(home) / std::string(file);
    auto removed = platform::remove_name(path);
    if (!removed) return tl::unexpected(fmt::format("removing {}: {}", path.string(), removed.error().message()));
    if (!*removed) return tl::unexpected(fmt::format("there is no release called {}", file));
    // The file goes first and the scan then drops its record. If the scan fails, the error is
    // returned although the file is gone, and the next scan that succeeds catches up.
    auto listed = read_releases_locked(home, SystemClock::instance());
    if (!listed) return tl::unexpected(std::move(listed.error()));
    return {};
}

// Scanning first lets a file that was just put into the folder by hand take notes. Blank notes
// clear the old ones.
Worded<void> set_release_notes(const fs::path& home, std::string_view file, std::string_view notes,
                             const Clock& clock) {
    std::lock_guard lock(catalog_lock);
    auto listed = read_releases_locked(home, clock);
    if (!listed) return tl::unexpected(std::move(listed.error()));
    auto it = std::find_if(listed->begin(), listed->end(), [&](const Release& r) { return r.file == file; });
    if (it == listed->end()) return tl::unexpected(fmt::format("there is no release called {}", file));
    it->notes = std::string(text::trim(notes));
    return write_catalog(releases_folder(home), *listed);
}

std::vector<Release> list_client_releases(const std::vector<Release>& records) {
    std::vector<Release> out;
    for (const Release& r : records)
        if (r.product == ProductKind::client) out.push_back(r);
    return out;
}

}  // namespace ostrel::feed
