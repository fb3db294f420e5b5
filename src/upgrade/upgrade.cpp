#include "upgrade/upgrade.h"
// Putting a program in place. What a crash can leave, and who clears it:
// 1. In <home>/releases/.staging, a program being taken out of an archive under
//    ".{name}.new-{pid}", or a whole one: the next staging (and the store's start) clears
//    the folder.
// 2. Beside the executable, ".{name}.new-{pid}" (the new program, not yet renamed in) or the
//    same of the kept copy: never started; the next update and the store's start remove
//    those whose process is gone (clear_leftover_programs).
// 3. The executable's path names a whole program at every moment: the running one is given
//    its kept name as a second name first, and the new one is renamed over the path in one
//    step, after it was flushed.

#include <fcntl.h>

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

// Writes the whole stream as the new file `path` (replacing one there), mode 0755, flushed.
// On failure the file is removed again.
template <class Read>
Worded<void> write_program_file(const fs::path& path, Read read_piece, const fs::path& source_for_errors,
                              bool extracting) {
    auto file = platform::File::create_truncate(path, 0755);
    if (!file) return tl::unexpected(writing_error_text(path, sys(file.error())));
    auto give_up = [&](std::string text) -> Worded<void> {
        (void)platform::remove_file(path);
        return tl::unexpected(std::move(text));
    };
    std::string buffer(kPiece, '\0');
    for (;;) {
        auto got = read_piece(buffer.data(), buffer.size());
        if (!got) return give_up(extracting ? extracting_error_text(source_for_errors, got.error()) : got.error());
        if (*got == 0) break;
        if (auto w = file->write_all(std::string_view(buffer.data(), *got)); !w)
            return give_up(writing_error_text(path, sys(w.error())));
    }
    // A file that existed keeps its mode through create_truncate; the program must run.
    if (auto m = platform::set_mode(path, 0755); !m) return give_up(writing_error_text(path, sys(m.error())));
    if (auto sy = file->sync(); !sy) return give_up(writing_error_text(path, sys(sy.error())));
    if (auto c = file->close(); !c) return give_up(writing_error_text(path, sys(c.error())));
    return {};
}

// A name beside `path` for a file that becomes `path` by one rename.
fs::path beside(const fs::path& path, std::string_view what) {
    return path.parent_path() /
           ("." + path.filename().string() + "." + std::string(what) + "-" + std::to_string(platform::current_process_id()));
}

// Copies `from` to the new file `to` (0755, flushed), reading it through the platform.
Worded<void> copy_program(const fs::path& from, const fs::path& to, std::string_view context) {
    auto source = platform::File::open_read(from);
    if (!source) return tl::unexpected(fmt::format("{}: {}", context, sys(source.error())));
    auto size = source->size();
    if (!size) return tl::unexpected(fmt::format("{}: {}", context, sys(size.error())));
    std::uint64_t at = 0;
    auto copied = write_program_file(
        to,
        [&](char* out, std::size_t n) -> Worded<std::size_t> {
            auto left = static_cast<std::size_t>(std::min<std::uint64_t>(n, *size - at));
            if (left == 0) return std::size_t{0};
            if (auto r = source->read_at(at, out, left); !r)
                return tl::unexpected(fmt::format("{}: {}", context, sys(r.error())));
            at += left;
            return left;
        },
        from, false);
    if (!copied && !copied.error().starts_with(context)) return tl::unexpected(fmt::format("{}: {}", context, copied.error()));
    return copied;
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

namespace {

// A release of the folder, checked against its record's digest, then staged.
Worded<StagedProgram> stage_checked_release(const fs::path& home, const Release& release,
                                          const std::optional<fs::path>& staging) {
    const fs::path path = feed::releases_folder(home) / release.file;
    auto digest = feed::file_sha256(path);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    // The catalog keeps digests in lower case; one written otherwise is the same digest.
    if (*digest != text::ascii_lower(release.sha256)) {
        return tl::unexpected(fmt::format("{} is not the file the manifest describes: its sha256 is {}", release.file,
                                          digest->substr(0, 12)));
    }
    return stage_store_program(path, home, fmt::format("the release {} ({})", release.version, release.file),
                               kInflateLimit, staging);
}

}  // namespace

Worded<StagedProgram> find_store_release_file(const fs::path& home, std::string_view file,
                                            const std::optional<fs::path>& staging) {
    const fs::path folder = feed::releases_folder(home);
    auto kind = feed::release_file_kind(file);
    if (!kind || kind->first != ProductKind::store || file.find('/') != std::string_view::npos)
        return tl::unexpected(fmt::format("{} is not the name of a store release", file));
    // Read, never written: the catalog and the folder belong to the store's own user.
    auto catalog = feed::read_catalog(folder);
    if (!catalog) return tl::unexpected(std::move(catalog.error()));
    auto st = platform::link_status(folder / std::string(file));
    if (!st || st->kind != platform::FileKind::file)
        return tl::unexpected(fmt::format("{} is not a file in {}", file, folder.string()));
    const Release* release = release_by_file(catalog->releases, file);
    if (!release || release->product != ProductKind::store)
        return tl::unexpected(fmt::format("{} is not in the catalog of {}", file, folder.string()));
    return stage_checked_release(home, *release, staging);
}

Worded<StagedProgram> find_store_release(const fs::path& home, const std::optional<std::string>& what,
                                       const std::optional<fs::path>& staging) {
    const fs::path folder = feed::releases_folder(home);
    auto listed = feed::read_releases(home);
    if (!listed) return tl::unexpected(std::move(listed.error()));
    const Release* release = nullptr;
    if (what) {
        fs::path named(*what);
        if (auto st = platform::status(named);
            st && st->kind != platform::FileKind::none && st->kind != platform::FileKind::folder)
            return stage_store_program(named, home, fmt::format("the file {}", *what), kInflateLimit, staging);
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
    return stage_checked_release(home, *release, staging);
}

Worded<void> clear_staging(const fs::path& home, const std::optional<fs::path>& in) {
    const fs::path staging = in.value_or(staging_folder(home));
    auto found = platform::list_folder(staging);
    if (!found && found.error() == std::errc::no_such_file_or_directory) return {};
    if (!found) return tl::unexpected(fmt::format("reading {}: {}", staging.string(), found.error().message()));
    for (const platform::FolderEntry& entry : *found) {
        const fs::path p = staging / entry.name;
        if (auto r = platform::remove_tree(p); !r)
            return tl::unexpected(fmt::format("removing {}: {}", p.string(), r.error().message()));
    }
    return {};
}

Worded<StagedProgram> stage_store_program(const fs::path& file, const fs::path& home, std::string description,
                                        std::uint64_t most, const std::optional<fs::path>& in) {
    if (!std::string_view(text::ascii_lower(file.filename().string())).ends_with(".zip"))
        return StagedProgram{file, std::move(description)};
    // What an earlier run left (a refused release, a crash) goes first.
    if (auto cleared = clear_staging(home, in); !cleared) return tl::unexpected(std::move(cleared.error()));
    // libzip takes the descriptor over (and closes it) once the archive is opened.
    int fd = platform::file_system().open(file.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(fmt::format("reading {}: {}", file.string(), sys(platform::last_error())));
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) {
        (void)platform::file_system().close(fd);
        return tl::unexpected(fmt::format("{} is not a zip: {}", file.string(), zip_error_text(code)));
    }
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::optional<zip_uint64_t> found;
    std::string entry_name;
    std::uint64_t declared = 0;  // what the entry says it inflates to
    std::uint64_t whole = 0;     // what every entry says, together
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            whole += st.size;
        if (found) continue;
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name || !is_program_entry(name)) continue;
        std::unique_ptr<zip_file_t, ZipFileCloser> probe(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!probe) continue;
        found = static_cast<zip_uint64_t>(i);
        entry_name = name;
        declared = (st.valid & ZIP_STAT_SIZE) ? st.size : most;
    }
    // A release holds one program and little else: an archive that says it inflates to more
    // than the limit is refused before a byte is written.
    if (whole > most) {
        return tl::unexpected(fmt::format("{} would inflate to {} bytes, more than the {} a release may hold",
                                          file.string(), whole, most));
    }
    if (!found) return tl::unexpected(fmt::format("{} holds no ostrel-store program", file.string()));
    const fs::path staging = in.value_or(staging_folder(home));
    if (auto made = platform::make_folders(staging); !made)
        return tl::unexpected(fmt::format("making {}: {}", staging.string(), sys(made.error())));
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), *found, 0));
    if (!entry) return tl::unexpected(std::string(zip_strerror(archive.get())));
    std::string last = entry_name.substr(entry_name.find_last_of('/') + 1);
    const fs::path target = staging / last;
    const fs::path temp = beside(target, "new");
    // Counted as it inflates: the sizes an archive states are its own word, and a lying one
    // would otherwise fill the disk.
    const std::uint64_t allowed = std::min(declared, most);
    std::uint64_t inflated = 0;
    auto wrote = write_program_file(
        temp,
        [&](char* out, std::size_t n) -> Worded<std::size_t> {
            // libzip checks the entry's CRC-32 once its last byte has been read.
            zip_int64_t got = zip_fread(entry.get(), out, n);
            if (got < 0) return tl::unexpected(zip_file_error_text(entry.get()));
            inflated += static_cast<std::uint64_t>(got);
            if (inflated > allowed) {
                return tl::unexpected(fmt::format("{} inflates to more than {} bytes{}", entry_name, allowed,
                                                  allowed < most ? ", the size its archive gives it" : ", the most a release may hold"));
            }
            return static_cast<std::size_t>(got);
        },
        target, true);
    if (!wrote) return tl::unexpected(std::move(wrote.error()));
    if (auto r = platform::rename_over(temp, target); !r) {
        (void)platform::remove_file(temp);
        return tl::unexpected(writing_error_text(target, sys(r.error())));
    }
    (void)platform::sync_parent(target);
    return StagedProgram{target, std::move(description)};
}

Worded<std::string> ask_release_version(const fs::path& program, std::chrono::milliseconds limit) {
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

std::size_t clear_leftover_programs(const fs::path& exe) {
    auto [stem, ext] = stem_and_extension(exe);
    auto names = platform::list_folder(exe.parent_path());
    if (!names) return 0;
    // ".{stem}{ext}.new-{pid}" or ".{stem}.{version}{ext}.new-{pid}", as beside() names them.
    auto left_by = [&, stem = stem, ext = ext](std::string_view name) -> std::optional<unsigned> {
        const std::string lead = "." + stem;
        constexpr std::string_view mark = ".new-";
        const auto at = name.rfind(mark);
        if (!name.starts_with(lead) || at == std::string_view::npos || at < lead.size()) return std::nullopt;
        std::string_view middle = name.substr(lead.size(), at - lead.size());
        std::string_view pid = name.substr(at + mark.size());
        if (pid.empty() || pid.size() > 9 || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        if (!middle.ends_with(ext)) return std::nullopt;
        middle.remove_suffix(ext.size());
        if (!middle.empty() && !(middle.starts_with('.') && parse_version(middle.substr(1)))) return std::nullopt;
        return static_cast<unsigned>(std::stoul(std::string(pid)));
    };
    std::size_t removed = 0;
    for (const platform::FolderEntry& entry : *names) {
        if (entry.kind != platform::FileKind::file) continue;
        auto pid = left_by(entry.name);
        if (!pid || *pid == platform::current_process_id() || platform::process_alive(*pid)) continue;
        if (platform::remove_file(exe.parent_path() / entry.name)) ++removed;
    }
    if (removed > 0) (void)platform::sync_parent(exe);
    return removed;
}

Worded<fs::path> put_release_in_place(const fs::path& exe, const fs::path& staged, std::string_view own_version) {
    // What an update cut short left goes first: each is a whole program's worth of the disk.
    (void)clear_leftover_programs(exe);
    const fs::path kept = kept_copy_path(exe, own_version);
    const fs::path fresh = beside(exe, "new");
    const fs::path kept_temp = beside(kept, "new");
    // 1. The new program, whole and flushed, beside the executable.
    if (auto copied = copy_program(staged, fresh, fmt::format("putting {} in place", staged.string())); !copied)
        return tl::unexpected(std::move(copied.error()));
    auto undo = [&](std::string text) -> Worded<fs::path> {
        (void)platform::remove_file(fresh);
        (void)platform::remove_file(kept_temp);
        return tl::unexpected(std::move(text));
    };
    // 2. The running program gets its kept name as a second name (a copy where the system
    //    makes no hard links), under a temporary name first, so that an older kept copy of
    //    the same name is replaced in one step too.
    (void)platform::remove_file(kept_temp);
    if (auto linked = platform::hard_link(exe, kept_temp); !linked) {
        const auto e = linked.error();
        if (e != std::errc::operation_not_permitted && e != std::errc::operation_not_supported &&
            e != std::errc::cross_device_link && e != std::errc::too_many_links)
            return undo(fmt::format("keeping {} as {}: {}", exe.string(), kept.string(), sys(e)));
        if (auto c = copy_program(exe, kept_temp, fmt::format("keeping {} as {}", exe.string(), kept.string())); !c)
            return undo(std::move(c.error()));
    }
    if (auto named = platform::rename_over(kept_temp, kept); !named)
        return undo(fmt::format("keeping {} as {}: {}", exe.string(), kept.string(), sys(named.error())));
    if (auto flushed = platform::sync_parent(kept); !flushed)
        return undo(fmt::format("keeping {} as {}: {}", exe.string(), kept.string(), sys(flushed.error())));
    // 3. One rename puts the new program at the path: whoever starts it meanwhile finds the
    //    old one or the new one, never none.
    if (auto placed = platform::rename_over(fresh, exe); !placed)
        return undo(fmt::format("putting {} in place: {}", staged.string(), sys(placed.error())));
    // 4. The folder flushed, so the new name outlives a power cut. The new program is in place
    //    whatever the flush answers, and a power cut before it brings back the old one whole,
    //    so a failure here is no reason to say the update failed.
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
    auto listed = platform::list_folder(folder);
    if (!listed) return out;
    for (const platform::FolderEntry& entry : *listed) {
        if (entry.kind == platform::FileKind::link || entry.kind == platform::FileKind::folder) continue;
        const std::string& name = entry.name;
        if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
        std::string between = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
        auto v = parse_version(between);
        if (!v || (own && *v == *own)) continue;
        out.push_back(EarlierCopy{between, folder / name});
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
