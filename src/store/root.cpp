/*
 * Opens a data root and keeps a new, empty store from being started where an earlier one has gone
 * missing. Opening first asks the JSON record of made roots whether this path was noted before,
 * then makes the folders, checks or writes the format marker, and notes a root that was not yet in
 * the record. The marker file and the record work as a pair: a noted path without its marker is
 * refused, while a path in neither is taken as new. Trouble with the record's own files is at most
 * logged and does not itself stop an opening.
 */
#include "store/root.h"

#include <ctime>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/share.h"
#include "text/unicode.h"

namespace ostrel {

namespace {

// An unsigned 32-bit decimal number: digits only, one optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view t) {
    // Only one sign is taken off, so "+1" reads as 1 while "+" alone and "++1" are refused.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so v stays below 2^32 before the next multiplication and the
        // 64-bit value cannot wrap: 4294967295 passes, 4294967296 is refused at its last digit.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

constexpr const char* kMadeRoots = "made-roots.json";

// The record's text: the one in its folder, else one an older store kept in the home, which
// is carried over into the folder (the home may be on the very disk the record watches for).
std::optional<std::string> record_text(const MadeRoots& made) {
    auto bytes = platform::read_file(made.folder / kMadeRoots);
    if (bytes) return std::move(*bytes);
    // Only a missing file leads on to the old folder. A record that is there but cannot be read
    // must not be replaced by an older copy.
    if (bytes.error() != std::errc::no_such_file_or_directory) return std::nullopt;
    // When the folders cannot be compared they count as different, and the old one is still tried.
    if (made.old_folder.empty() || platform::same_file(made.old_folder, made.folder).value_or(false)) return std::nullopt;
    auto old = platform::read_file(made.old_folder / kMadeRoots);
    if (!old) return std::nullopt;
    auto carried = platform::make_folders(made.folder);
    if (carried) carried = platform::write_file_atomic(made.folder / kMadeRoots, *old);
    // The old text is answered even when the copy fails. The old file stays in place, so a later
    // call can try again.
    if (!carried)
        log_target("ostrel_store::store")->warn("could not carry the record of made roots {} over to {}: {}",
                                  (made.old_folder / kMadeRoots).string(), (made.folder / kMadeRoots).string(),
                                  carried.error().message());
    return std::move(*old);
}

// The roots noted: each root's path with when it was noted and its marker.
json::Object made_roots(const MadeRoots& made) {
    auto bytes = record_text(made);
    if (!bytes) return {};
    auto value = json::read<json::Value>(*bytes);
    // A record that does not parse, or has no object under "roots", counts as noting no roots.
    if (!value || !value->find("roots") || !value->find("roots")->as_object()) return {};
    return *value->find("roots")->as_object();
}

std::optional<std::string> root_made_on(const MadeRoots& made, const std::string& key) {
    auto roots = made_roots(made);
    auto it = roots.find(key);
    if (it == roots.end()) return std::nullopt;
    const json::Value* when = it->second.find("made");
    if (when == nullptr || !when->is_string()) return std::string("an earlier day");
    return *when->as_string();
}

// A failure to note the root is told, not fatal: the store it guards works without it.
void note_root_made(const MadeRoots& made, const std::string& key, const fs::path& root) {
    json::Object entry;
    entry["made"] = json::Value(fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr))));
    // Needs the marker on disk already, which is why open_root notes the root last. Without an
    // identity the entry is still written, with its date alone.
    if (auto id = platform::file_identity(root / "format")) entry["marker"] = json::Value(*id);
    // The file is rewritten whole, so the roots already noted are read first and carried along.
    json::Object roots = made_roots(made);
    roots[key] = json::Value(std::move(entry));
    json::Object doc;
    doc["roots"] = json::Value(std::move(roots));
    const fs::path file = made.folder / kMadeRoots;
    auto written = platform::make_folders(made.folder);
    if (written) written = platform::write_file_atomic(file, json::write_pretty(json::Value(std::move(doc))));
    if (!written)
        log_target("ostrel_store::store")->warn("could not note in {} that the root {} holds this store: {}", file.string(), key,
                                  written.error().message());
}

}  // namespace

namespace {

// Shared by the two public checks, which differ only in write_missing. A read error other than a
// missing file is answered as it is, so a marker that exists but cannot be read is never
// overwritten.
StoreResult<void> check_marker(const fs::path& root, bool write_missing) {
    fs::path marker = root / "format";
    auto bytes = platform::read_file(marker);
    if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory || !write_missing) return io_fail(bytes.error());
        if (auto w = platform::write_file_atomic(marker, "1\n"); !w) return io_fail(w.error());
        return {};
    }
    if (!text::is_valid_utf8(*bytes))
        return io_fail(std::make_error_code(std::errc::illegal_byte_sequence));
    // Trimming lets the "1\n" written above read back as 1. An empty marker is a bad format, not a
    // missing one.
    std::string_view t = text::trim(*bytes);
    auto number = read_u32(t);
    if (!number) return store_fail(StoreError::bad_format(std::string(t)));
    // With kDataFormat at 1, a marker of 1 passes and 2 is refused as newer.
    if (*number > kDataFormat) return store_fail(StoreError::newer_format(*number, kDataFormat));
    return {};
}

}  // namespace

StoreResult<void> check_root_format(const fs::path& root) { return check_marker(root, true); }
StoreResult<void> read_root_format(const fs::path& root) { return check_marker(root, false); }

// A file system that cannot be determined gives false. With root and record both on a disk mounted
// at /data the answer is true; with both on "/" it is false.
bool record_on_root_disk(const fs::path& root, const MadeRoots& record) {
    auto root_fs = platform::file_system_of(root);
    auto record_fs = platform::file_system_of(record.folder);
    auto system_fs = platform::file_system_of("/");
    return root_fs && record_fs && system_fs && *root_fs == *record_fs && *root_fs != *system_fs;
}

namespace {

// The key is worked out from the path's text, so it can be had while the folder is gone:
// "/data/x/../store" and "/data/store" share one key. Symbolic links are not followed.
std::string root_key(const fs::path& root) {
    std::error_code ec;
    return fs::absolute(root, ec).lexically_normal().string();
}

// When the root was made on a day the record notes: that day, or the refusal when its marker
// is gone (an empty folder where it was, or the folder gone with its disk and the root to be
// made on whatever file system is left there).
StoreResult<std::optional<std::string>> root_made(const fs::path& root, const MadeRoots& record) {
    auto made = root_made_on(record, root_key(root));
    // A path the record does not know passes with no date. If looking for the marker fails, it
    // counts as gone, so doubt about a noted root ends in refusal.
    if (made && !platform::exists(root / "format").value_or(false))
        return store_fail(StoreError::no_store_here(
            fmt::format("the root {} holds no store, though one was made there on {}: is its disk mounted?",
                        root.string(), made->substr(0, 10))));
    return made;
}

}  // namespace

StoreResult<void> check_root_not_lost(const fs::path& root, const MadeRoots& record) {
    auto made = root_made(root, record);
    if (!made) return tl::unexpected(made.error());
    return {};
}

// The order matters. The record is asked before make_folders, which would otherwise build a fresh
// tree on an empty mount point, and the note comes after the marker is in place, so a root whose
// marker could not be written is not noted as made.
StoreResult<ChunkStore> open_root(const fs::path& root, bool on_share, const std::optional<MadeRoots>& record) {
    const std::string key = root_key(root);
    std::optional<std::string> made;
    if (record) {
        auto noted = root_made(root, *record);
        if (!noted) return tl::unexpected(noted.error());
        made = std::move(*noted);
    }
    if (auto m = platform::make_folders(root / "accounts"); !m) return io_fail(m.error());
    if (auto r = check_root_format(root); !r) return tl::unexpected(r.error());
    // A root already noted is left alone, so its entry keeps the first date.
    if (record && !made) note_root_made(*record, key, root);
    return ChunkStore(root, on_share);
}

StoreResult<ChunkStore> open_root_probing(const fs::path& root, const std::optional<MadeRoots>& record) {
    return open_root(root, platform::is_on_network_share(root.string()), record);
}

Result<ChunkStore> open_root_for_command(const fs::path& root, const std::optional<MadeRoots>& record) {
    auto st = platform::status(root);
    if (!st) return tl::unexpected(Error(st.error().message()).context("looking at the store's root " + root.string()));
    // This has to come before open_root_probing, which would make the folder. It also refuses a
    // path that is a plain file.
    if (st->kind != platform::FileKind::folder)
        return fail(root.string() + " is not there, so there is no store to look at.  Is its disk mounted, or "
                                    "does store.root name another folder?");
    auto opened = open_root_probing(root, record);
    if (!opened) return tl::unexpected(opened.error().to_error().context("opening the store at " + root.string()));
    return std::move(*opened);
}

}  // namespace ostrel
