#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "feed/feed.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "records/version.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::upgrade {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

std::string sys(const std::error_code& ec) { return ec.message(); }

bool is_program_entry(std::string_view name) {
    std::string l = text::ascii_lower(name);
    return l == "ostrel-store.exe" || l == "ostrel-store" || std::string_view(l).ends_with("/ostrel-store.exe") ||
           std::string_view(l).ends_with("/ostrel-store");
}

std::string zip_file_error_text(zip_file_t* f) { return zip_error_strerror(zip_file_get_error(f)); }

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The executable's stem ("ostrel-store" when it has none) and its extension with the dot.
std::pair<std::string, std::string> stem_and_extension(const fs::path& exe) {
    std::string stem = exe.stem().string();
    if (stem.empty()) stem = "ostrel-store";
    return {stem, exe.extension().string()};
}

// Writes the whole stream into `target` through a temporary name of its own, mode 0755.
template <class Read>
Said<void> write_program(const fs::path& target, Read read_piece, const fs::path& source_for_errors,
                         bool extracting) {
    fs::path temp = target.parent_path() / ("." + target.filename().string() + ".new-" +
                                            std::to_string(platform::current_process_id()));
    auto file = platform::File::create_truncate(temp, 0755);
    if (!file) return tl::unexpected(writing_error_text(target, sys(file.error())));
    std::error_code ignored;
    auto give_up = [&](std::string text) -> Said<void> {
        fs::remove(temp, ignored);
        return tl::unexpected(std::move(text));
    };
    std::string buffer(kPiece, '\0');
    for (;;) {
        auto got = read_piece(buffer.data(), buffer.size());
        if (!got) return give_up(extracting ? extracting_error_text(source_for_errors, got.error()) : got.error());
        if (*got == 0) break;
        if (auto w = file->write_all(std::string_view(buffer.data(), *got)); !w)
            return give_up(writing_error_text(target, sys(w.error())));
    }
    // A file that existed keeps its mode through create_truncate; the program must run.
    if (::fchmod(file->fd(), 0755) != 0) return give_up(writing_error_text(target, sys(platform::last_error())));
    if (auto s = file->sync(); !s) return give_up(writing_error_text(target, sys(s.error())));
    if (auto c = file->close(); !c) return give_up(writing_error_text(target, sys(c.error())));
    if (auto r = platform::rename_over(temp, target); !r) return give_up(writing_error_text(target, sys(r.error())));
    (void)platform::sync_parent(target);
    return {};
}

}  // namespace

std::string zip_error_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

std::string writing_error_text(const fs::path& path, std::string_view error) {
    return fmt::format("writing {}: {}", path.string(), error);
}

std::string extracting_error_text(const fs::path& path, std::string_view error) {
    return fmt::format("extracting {}: {}", path.string(), error);
}

fs::path staging_folder(const fs::path& home) { return feed::releases_folder(home) / ".staging"; }

Said<StagedProgram> find_store_release(const fs::path& home, const std::optional<std::string>& what) {
    const fs::path folder = feed::releases_folder(home);
    auto listed = feed::read_releases(home);
    if (!listed) return tl::unexpected(std::move(listed.error()));
    const Release* release = nullptr;
    if (what) {
        std::error_code ec;
        fs::path named(*what);
        if (fs::exists(named, ec) && !fs::is_directory(named, ec))
            return stage_store_program(named, home, fmt::format("the file {}", *what));
        auto wanted = parse_version(*what);
        if (!wanted) return tl::unexpected(fmt::format("{} is neither a version nor a file", *what));
        for (const Release& r : *listed) {
            if (r.product != ProductKind::store) continue;
            if (auto v = parse_version(r.version); v && *v == *wanted) {
                release = &r;
                break;
            }
        }
        if (!release) return tl::unexpected(fmt::format("there is no release {} of the store in {}", *what, folder.string()));
    } else {
        release = newest_release_of_kind(*listed, ProductKind::store);
        if (!release) return tl::unexpected(fmt::format("there is no release of the store in {}", folder.string()));
    }
    const fs::path path = folder / release->file;
    auto digest = feed::file_sha256(path);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    // The catalog keeps digests in lower case; one written otherwise is the same digest.
    if (*digest != text::ascii_lower(release->sha256)) {
        return tl::unexpected(fmt::format("{} is not the file the manifest describes: its sha256 is {}", release->file,
                                          digest->substr(0, 12)));
    }
    return stage_store_program(path, home, fmt::format("the release {} ({})", release->version, release->file));
}

Said<StagedProgram> stage_store_program(const fs::path& file, const fs::path& home, std::string description) {
    if (!std::string_view(text::ascii_lower(file.filename().string())).ends_with(".zip"))
        return StagedProgram{file, std::move(description)};
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(fmt::format("reading {}: {}", file.string(), sys(platform::last_error())));
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) {
        ::close(fd);
        return tl::unexpected(fmt::format("{} is not a zip: {}", file.string(), zip_error_text(code)));
    }
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::optional<zip_uint64_t> found;
    std::string entry_name;
    for (zip_int64_t i = 0; i < count && !found; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name || !is_program_entry(name)) continue;
        std::unique_ptr<zip_file_t, ZipFileCloser> probe(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!probe) continue;
        found = static_cast<zip_uint64_t>(i);
        entry_name = name;
    }
    if (!found) return tl::unexpected(fmt::format("{} holds no ostrel-store program", file.string()));
    const fs::path staging = staging_folder(home);
    if (auto made = platform::make_folders(staging); !made)
        return tl::unexpected(fmt::format("making {}: {}", staging.string(), sys(made.error())));
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), *found, 0));
    if (!entry) return tl::unexpected(std::string(zip_strerror(archive.get())));
    std::string last = entry_name.substr(entry_name.find_last_of('/') + 1);
    const fs::path target = staging / last;
    auto wrote = write_program(
        target,
        [&](char* out, std::size_t n) -> Said<std::size_t> {
            // libzip checks the entry's CRC-32 once its last byte has been read.
            zip_int64_t got = zip_fread(entry.get(), out, n);
            if (got < 0) return tl::unexpected(zip_file_error_text(entry.get()));
            return static_cast<std::size_t>(got);
        },
        target, true);
    if (!wrote) return tl::unexpected(std::move(wrote.error()));
    return StagedProgram{target, std::move(description)};
}

Said<std::string> ask_release_version(const fs::path& program, std::chrono::milliseconds limit) {
    std::error_code ec;
    // Never looked up on PATH: the file meant is the one named.
    fs::path run = fs::absolute(program, ec);
    if (ec) run = program;
    auto ran = platform::run_captured(run.string(), {"--version"}, limit);
    if (!ran) return tl::unexpected(fmt::format("{} could not be run: {}", program.string(), sys(ran.error())));
    if (ran->timed_out) {
        const double seconds = std::chrono::duration<double>(limit).count();
        return tl::unexpected(fmt::format("{} did not answer --version within {:g} second{} and was stopped",
                                          program.string(), seconds, seconds == 1 ? "" : "s"));
    }
    std::string out = ran->out;
    if (!text::is_valid_utf8(out)) {
        std::string clean;
        for (std::size_t i = 0; i < out.size();) {
            std::size_t from = i;
            char32_t cp = text::next_code_point(out, i);
            if (i - from == 1 && cp >= 0x80) clean += "\xEF\xBF\xBD";
            else clean.append(out, from, i - from);
        }
        out = std::move(clean);
    }
    std::string_view answer = text::trim(out);
    constexpr std::string_view prefix = "ostrel-store ";
    if (answer.size() > 12 && answer.starts_with(prefix) && parse_version(answer.substr(prefix.size())))
        return std::string(answer.substr(prefix.size()));
    return tl::unexpected(
        fmt::format("{} does not answer as a store does: {}", program.string(), text::quote(answer)));
}

fs::path kept_copy_path(const fs::path& exe, std::string_view version) {
    auto [stem, ext] = stem_and_extension(exe);
    return exe.parent_path() / fmt::format("{}.{}{}", stem, version, ext);
}

Said<fs::path> put_release_in_place(const fs::path& exe, const fs::path& staged, std::string_view own_version) {
    const fs::path kept = kept_copy_path(exe, own_version);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(kept, ec))) {
        if (!fs::remove(kept, ec) && ec)
            return tl::unexpected(fmt::format("removing the older {}: {}", kept.string(), ec.message()));
    }
    // The new program is whole and flushed beside the executable before anything moves, so
    // a crash never leaves half a program where the service starts.
    fs::path fresh = exe.parent_path() / ("." + exe.filename().string() + ".new-" +
                                          std::to_string(platform::current_process_id()));
    auto source = platform::File::open_read(staged);
    if (!source) return tl::unexpected(fmt::format("putting {} in place: {}", staged.string(), sys(source.error())));
    auto size = source->size();
    if (!size) return tl::unexpected(fmt::format("putting {} in place: {}", staged.string(), sys(size.error())));
    std::uint64_t at = 0;
    auto copied = write_program(
        fresh,
        [&](char* out, std::size_t n) -> Said<std::size_t> {
            auto left = static_cast<std::size_t>(std::min<std::uint64_t>(n, *size - at));
            if (left == 0) return std::size_t{0};
            if (auto r = source->read_at(at, out, left); !r)
                return tl::unexpected(fmt::format("putting {} in place: {}", staged.string(), sys(r.error())));
            at += left;
            return left;
        },
        staged, false);
    if (!copied) {
        return tl::unexpected(copied.error().starts_with("putting ")
                                  ? copied.error()
                                  : fmt::format("putting {} in place: {}", staged.string(), copied.error()));
    }
    if (auto aside = platform::rename_over(exe, kept); !aside) {
        fs::remove(fresh, ec);
        return tl::unexpected(fmt::format("moving {} aside: {}", exe.string(), sys(aside.error())));
    }
    if (auto placed = platform::rename_over(fresh, exe); !placed) {
        (void)platform::rename_over(kept, exe);
        fs::remove(fresh, ec);
        return tl::unexpected(fmt::format("putting {} in place: {}", staged.string(), sys(placed.error())));
    }
    (void)platform::sync_parent(exe);
    return kept;
}

std::vector<EarlierCopy> earlier_store_copies(const fs::path& exe, std::string_view own_version) {
    std::vector<EarlierCopy> out;
    auto [stem, ext] = stem_and_extension(exe);
    const std::string prefix = stem + ".";
    const fs::path folder = exe.parent_path();
    if (folder.empty()) return out;
    const auto own = parse_version(own_version);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (it->is_symlink(e) || it->is_directory(e)) continue;
        std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
        std::string between = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
        auto v = parse_version(between);
        if (!v || (own && *v == *own)) continue;
        out.push_back(EarlierCopy{between, it->path()});
    }
    std::stable_sort(out.begin(), out.end(), [](const EarlierCopy& a, const EarlierCopy& b) {
        return *parse_version(b.version) < *parse_version(a.version);
    });
    return out;
}

std::optional<EarlierCopy> find_earlier_copy(const std::vector<EarlierCopy>& copies, std::string_view version) {
    auto wanted = parse_version(version);
    if (!wanted) return std::nullopt;
    for (const auto& c : copies)
        if (parse_version(c.version) == wanted) return c;
    return std::nullopt;
}

}  // namespace ostrel::upgrade
