// The listing of what a move carries: one pass over the tree with what the directory listing
// gives, no file opened. Names that belong to the moment rather than to the data are left out
// anywhere in the tree; a link anywhere refuses the whole listing.

#include <algorithm>

#include "platform/files.h"
#include "relocate/relocate.h"
#include "text/unicode.h"

namespace ostrel::relocate {

namespace {

bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.ends_with(end); }

// Judges a file by its last name alone, so "running-move.json" or "mail.db-wal" is left out at any
// depth. Folders are not asked about: one called "gate" is carried with what is in it.
bool left_out(std::string_view name) {
    if (name == ".probe" || name == "gate" || name == "MOVED.txt" || name == "ostrel-move.json") return true;
    if (name.size() >= 11 && name.starts_with(".move-probe")) return true;
    if (name.starts_with("running-") && ends_with(name, ".json")) return true;
    return ends_with(name, ".part") || ends_with(name, "-wal") || ends_with(name, "-shm") ||
           ends_with(name, "-journal");
}

// A whole component must match: "packs/ab/1.pack" counts, "old-packs/1.pack" does not.
bool has_packs_component(const fs::path& relative) {
    return std::any_of(relative.begin(), relative.end(), [](const fs::path& c) { return c == "packs"; });
}

}  // namespace

std::string ListingError::text() const {
    // A link's sentence already names the path, so it goes before the bare words for the error
    // code.
    if (!link.empty()) return link;
    return system_text(error);
}

std::uint64_t sum_listed_sizes(const MoveListing& listing) {
    std::uint64_t sum = 0;
    for (const auto& f : listing.files) sum += f.size;
    return sum;
}

// Walks the tree with a stack of folders relative to the root, the empty path being the root
// itself. Any failure gives up the whole listing, so a caller never works from half of one.
tl::expected<MoveListing, ListingError> list_files_to_move(const fs::path& root) {
    MoveListing out;
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        const fs::path at = folder.empty() ? root : root / folder;
        auto entries = platform::list_folder(at);
        if (!entries) {
            // A folder below the root may vanish between being listed and being read, and then
            // counts as empty. A missing root is an error.
            if (!folder.empty() && entries.error() == std::errc::no_such_file_or_directory) continue;
            return tl::unexpected(ListingError{entries.error(), {}});
        }
        for (const platform::FolderEntry& entry : *entries) {
            const std::string& name = entry.name;
            fs::path relative = folder / name;
            // Asked before the names are looked at, so even a link with a left-out name refuses
            // the listing.
            if (entry.kind == platform::FileKind::link) {
                return tl::unexpected(ListingError{
                    std::make_error_code(std::errc::operation_not_supported),
                    (at / name).string() + ": is a link, which a move neither follows nor leaves behind"});
            }
            if (entry.kind == platform::FileKind::folder) {
                // Copied here and moved on the next line; the other order would record an empty
                // path.
                out.folders.push_back(relative);
                stack.push_back(std::move(relative));
                continue;
            }
            FileKind kind = FileKind::Plain;
            // A name that is not valid UTF-8 skips these tests: it is carried, as a plain file.
            if (text::is_valid_utf8(name)) {
                if (left_out(name)) continue;
                if (ends_with(name, ".db")) {
                    kind = FileKind::Database;
                } else if (ends_with(name, ".pack") && has_packs_component(relative)) {
                    kind = FileKind::Pack;
                }
            }
            auto status = platform::status(at / name);
            if (!status) return tl::unexpected(ListingError{status.error(), {}});
            // Gone since the folder was read (a write in progress renamed, say): nothing to carry.
            if (status->kind == platform::FileKind::none) continue;
            if (status->kind != platform::FileKind::file)
                return tl::unexpected(ListingError{std::make_error_code(std::errc::operation_not_supported), {}});
            out.files.push_back(ListedFile{std::move(relative), status->size,
                                           static_cast<std::int64_t>(status->modified.time_since_epoch().count()), kind});
        }
    }
    // Sorted paths make the result independent of the order the disk gives. A parent also comes
    // before what is inside it, "a" before "a/b", so folders can be made in this order.
    std::sort(out.folders.begin(), out.folders.end());
    std::sort(out.files.begin(), out.files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
    return out;
}

}  // namespace ostrel::relocate
