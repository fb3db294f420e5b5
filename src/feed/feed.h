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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "config/effective.h"
#include "feed/web.h"
#include "records/release.h"
#include "records/version.h"
#include "text/values.h"

namespace ostrel {
class Registry;
}

namespace ostrel::feed {

namespace fs = std::filesystem;

// <home>/releases
[[nodiscard]] fs::path releases_folder(const fs::path& home);

// The kind and version of a release file by its name, letter case not counted:
// "ostrel-store-<version>...(.zip|.exe)" is the store's, "ostrel-<version>.msi" the client's.
// The version text is taken from the lower-cased name. None for any other name.
[[nodiscard]] std::optional<std::pair<ProductKind, std::string>> release_file_kind(std::string_view name);

// Lower-case hex SHA-256 of a file, read in pieces; "reading {path}: {error}" on failure.
[[nodiscard]] Worded<std::string> file_sha256(const fs::path& path);

// releases.json of the folder; a missing file is an empty catalog.
[[nodiscard]] Worded<Catalog> read_catalog(const fs::path& folder);
// Replaces releases.json of the (existing) folder with these records, in this order.
[[nodiscard]] Worded<void> write_catalog(const fs::path& folder, const std::vector<Release>& records);

// Puts a release taken from the archive into the catalog, keeping the notes of an earlier
// record of the same file; `seen` becomes now.
[[nodiscard]] Worded<void> record_release(const fs::path& home, const Release& release,
                                        const Clock& clock = SystemClock::instance());

// The release files present, in the release order, with what the catalog says of them; the
// catalog is written back when the folder changed. A missing folder lists as empty.
[[nodiscard]] Worded<std::vector<Release>> read_releases(const fs::path& home,
                                                       const Clock& clock = SystemClock::instance());

// Removes one release file by its name, then lists the folder again.
[[nodiscard]] Worded<void> remove_release(const fs::path& home, std::string_view file);

// Keeps the operator's notes (trimmed; empty clears them) with a release present.
[[nodiscard]] Worded<void> set_release_notes(const fs::path& home, std::string_view file, std::string_view notes,
                                           const Clock& clock = SystemClock::instance());

// The client releases of a listing, copied whole, in the order given.
[[nodiscard]] std::vector<Release> list_client_releases(const std::vector<Release>& records);

// --- the release archive -------------------------------------------------------------------

// The manifest's address: the feed trimmed, unchanged when it ends in releases.json, else
// without its trailing slashes and with "/releases.json".
[[nodiscard]] std::string feed_manifest_url(std::string_view feed);
// The archive's folder: the manifest's address without "releases.json", ending in "/".
[[nodiscard]] std::string feed_folder_url(std::string_view feed);
// The folder's address followed by the file name, unescaped.
[[nodiscard]] std::string release_download_url(std::string_view feed, std::string_view file);

// Reading the manifest: 30 s for the whole request, and at least 1,000 bytes a second over
// any 10 s of it.
inline constexpr GetLimits kManifestLimits{std::chrono::seconds(30), std::chrono::seconds(10), std::chrono::seconds(30),
                                           1000};
// Downloading a release: 30 s to connect, an hour for the whole download, and at least
// 1,000 bytes a second over any 60 s of it.
inline constexpr GetLimits kDownloadLimits{std::chrono::seconds(30), std::chrono::seconds(60),
                                           std::chrono::seconds(3600), 1000};

// Reads the archive's manifest (at most 4 MiB of it), within `limits`.
[[nodiscard]] Worded<Catalog> fetch_catalog(std::string_view feed, const WebTrust& trust = {},
                                          const GetLimits& limits = kManifestLimits);

// A GET of one address, its body handed to the sink; the status, or the client's error.
using ReleaseDownload = std::function<Worded<long>(const std::string& address, const BodySink& sink)>;
// Streams the answer into the ".part" file, counting (never past one byte more than the
// manifest says) and hashing as it goes, and checks size and digest.
[[nodiscard]] Worded<void> download_release_file(const ReleaseDownload& answer, const fs::path& part,
                                               const Release& release, const std::string& address);

// Why nothing is taken from a plain-HTTP feed.
[[nodiscard]] std::string plain_feed_refusal(std::string_view feed);

// Downloads one release the archive describes into the releases folder, keeps it only when
// its size and SHA-256 are the manifest's, and records it in the catalog (its digest in lower
// case). Only over HTTPS: a plain-HTTP feed is refused before anything is asked, since the
// digest would come over the same unvouched channel as the file. A file already there is
// never replaced; a second take of one release in this process waits for the first and then
// finds it there. Blocking, within `limits`.
[[nodiscard]] Worded<fs::path> take_release(std::string_view feed, const Release& release, const fs::path& home,
                                          const WebTrust& trust = {}, const GetLimits& limits = kDownloadLimits);

// offered.json of the releases folder; none when missing or unreadable.
[[nodiscard]] std::optional<Offered> read_offered(const fs::path& home);

// The computers a store serving `oldest_client` and newer would turn away: those that never
// said their version, and those older (when both read).
[[nodiscard]] std::size_t computers_turned_away(std::string_view oldest_client,
                                                const std::vector<std::optional<std::string>>& versions);
// The reported versions of every current computer; empty when there is no registry or it fails.
[[nodiscard]] std::vector<std::optional<std::string>> current_client_versions(Registry* registry);

struct FeedOffer {
    std::vector<std::string> notes;
    std::optional<Release> store;
    std::optional<Release> client;
};

// What the archive has that is newer than the running store and the releases folder.
// `versions` are the current computers' reported versions (none: never reported).
[[nodiscard]] FeedOffer releases_offered(const std::vector<Release>& archive, const std::vector<Release>& folder,
                                         std::string_view own, const std::vector<std::optional<std::string>>& versions);
[[nodiscard]] std::string feed_look_summary(const FeedOffer& offer, std::string_view own,
                                            const std::vector<Release>& folder);

struct TakeOutcome {
    enum Kind { NotTaken, Taken, TakenToApply, Failed };
    Kind kind = NotTaken;
    std::string error;  // Failed
};

// Takes an offered release when the policy says so and the feed is HTTPS, noting the take or
// its failure in the summary (and the failure in `problem`).
[[nodiscard]] TakeOutcome take_offered_release(const Release& release, text::UpdatePolicy policy, std::string_view feed,
                                               const fs::path& home, std::string& summary, bool& problem,
                                               const WebTrust& trust = {});
[[nodiscard]] std::string take_release_outcome_text(const TakeOutcome& outcome, std::string_view file,
                                                    std::string_view folder_address, std::string_view closing);
// The notes that begin with `name`, as "  {note}.  {note}."; empty when none.
[[nodiscard]] std::string offer_notes_text(const std::vector<std::string>& notes, std::string_view name);

// Whether a look is due by the chore note "feed": a day after a good one, an hour after a
// troubled one, at once without a note.
[[nodiscard]] bool feed_look_due(const fs::path& notes_folder, std::uint64_t now);

struct LookInputs {
    std::optional<std::string> feed;  // none: never look
    text::UpdatePolicy store = text::UpdatePolicy::notify;
    text::UpdatePolicy clients = text::UpdatePolicy::notify;
    fs::path home;
    Registry* registry = nullptr;  // none: no computers to count
    fs::path notes_folder;         // where the chore note "feed" is kept
    WebTrust trust;
};
[[nodiscard]] LookInputs look_inputs(const config::ServeSettings& settings, Registry* registry,
                                     const fs::path& notes_folder);

// One look at the archive; answers the summary (or the archive's error). Never fails.
[[nodiscard]] std::string look_at_feed(const LookInputs& inputs);

}  // namespace ostrel::feed
