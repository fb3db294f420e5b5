/*
 * Turns system calls into results that hold either a value or the error code of the call that
 * failed, and builds lasting file changes out of them. Whole-file writes mostly take one path: the
 * bytes go into a temporary file beside the target, which gets its mode before its contents, is
 * flushed and closed, and only then takes the final name by rename or link; flushing the folder
 * comes last. Clean-up after a failure runs only once the error code has been saved, since the
 * clean-up calls may change errno. Functions that walk or remove look at the name itself, while
 * those that ask about a file follow links unless they say otherwise.
 */
#include "platform/files.h"

#include <mutex>

#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/io_thread.h"


namespace ostrel::platform {

// Must be called straight after the failed call, because any later call may overwrite errno. The
// generic category lets callers compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The descriptor held so far is closed first, or it would leak. Without the self check, a File
// assigned to itself would close its descriptor and then go on holding the closed number.
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) file_system().close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

// A failure to close is lost here, so a writer that has to know calls close() first; that leaves
// fd_ at -1 and nothing for the destructor to do.
File::~File() {
    if (fd_ >= 0) file_system().close(fd_);
}

IoResult<File> File::open_read(const fs::path& path) {
    int fd = file_system().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(last_error());
    return File(fd);
}

IoResult<File> File::create_new(const fs::path& path, unsigned mode) {
    // O_EXCL makes the test and the creation one step, so of two callers racing for a name only
    // one gets it. The umask may still take bits away from `mode`.
    int fd = file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(last_error());
    return File(fd);
}

IoResult<File> File::open_append(const fs::path& path, unsigned mode) {
    int fd = file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(last_error());
    return File(fd);
}

IoResult<File> File::create_truncate(const fs::path& path, unsigned mode) {
    int fd = file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(last_error());
    return File(fd);
}

// One write() may take only part of the bytes: if 4 of 10 are taken, p moves on by 4 and the next
// turn offers the other 6. A signal that interrupts the call just repeats it. After an error, the
// earlier part may already be in the file.
IoResult<void> File::write_all(std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = file_system().write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// Short reads are joined until `n` bytes are in; n = 0 succeeds without a call. pread() leaves the
// descriptor's own position alone, so reads at different offsets do not disturb each other.
IoResult<void> File::read_at(std::uint64_t offset, char* out, std::size_t n) const {
    while (n > 0) {
        ssize_t got = file_system().pread(fd_, out, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        // The file ended before `n` bytes came. Without this error the loop would never finish, as
        // each further read would give 0 again.
        if (got == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
        out += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

// Makes one successful read, which may be shorter than asked even before the end of the file. A
// caller that wants more loops until 0, as read_plain_file() does.
IoResult<std::size_t> File::read_some(std::uint64_t offset, char* out, std::size_t n) const {
    for (;;) {
        ssize_t got = file_system().pread(fd_, out, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return tl::unexpected(last_error());
    }
}

IoResult<std::uint64_t> File::size() const {
    FileStatus st;
    if (file_system().fstat(fd_, st) != 0) return tl::unexpected(last_error());
    return st.size;
}

IoResult<File::State> File::state() const {
    FileStatus st;
    if (file_system().fstat(fd_, st) != 0) return tl::unexpected(last_error());
    return State{st.size, st.links == 0};
}

IoResult<void> File::sync() {
    if (file_system().fsync(fd_) != 0) return tl::unexpected(last_error());
    return {};
}

// This goes straight to the kernel and not through file_system(), so it makes its own check for io
// threads. The result is dropped, because a failed hint only leaves more work for sync().
void File::start_writeback(std::uint64_t offset, std::uint64_t length) const {
    OSTREL_ASSERT_NOT_IO_THREAD("file work");
    (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

IoResult<void> File::close() {
    // fd_ is cleared before the call so that a failed close is not tried again by the destructor:
    // the number may by then belong to another file. Closing a File that is not open succeeds.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && file_system().close(fd) != 0) return tl::unexpected(last_error());
    return {};
}

// Reads until the end and does not ask for the size first, so a file that grows meanwhile, or one
// that reports size 0 as those in /proc do, is still read through. There is no limit on what it
// takes into memory.
IoResult<std::string> read_file(const fs::path& path) {
    auto f = File::open_read(path);
    if (!f) return tl::unexpected(f.error());
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = file_system().read(f->fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

IoResult<void> allocate_blocks(int fd, std::uint64_t offset, std::uint64_t length) {
    // fallocate() refuses a length of 0 with EINVAL, while here asking for nothing counts as done.
    if (length == 0) return {};
    if (file_system().allocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
        const int e = errno;
        // Both codes mean that the call is not available here, so they become one error that a
        // caller can test for to go on without reserved blocks.
        if (e == EOPNOTSUPP || e == ENOSYS) return tl::unexpected(std::make_error_code(std::errc::operation_not_supported));
        return tl::unexpected(std::error_code(e, std::generic_category()));
    }
    return {};
}

IoResult<std::string> read_plain_file(const fs::path& path, std::size_t most) {
    // O_NOFOLLOW refuses a link only as the last part of the path; links in the folders above are
    // followed. O_NONBLOCK keeps the open from waiting when the name is a pipe with no writer.
    int fd = file_system().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(last_error());
    File f(fd);
    FileStatus st;
    // The kind and size are asked of the open descriptor, not of the path, so a file swapped in
    // under the name after the open cannot pass for the one checked.
    if (file_system().fstat(fd, st) != 0) return tl::unexpected(last_error());
    if (st.kind != FileKind::file) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The limit is inclusive: with `most` at 100, a file of 100 bytes is read and one of 101 is
    // refused before memory is taken for it.
    if (st.size > most) return tl::unexpected(std::make_error_code(std::errc::file_too_large));
    std::string out(static_cast<std::size_t>(st.size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = f.read_some(got, out.data() + got, out.size() - got);
        if (!n) return tl::unexpected(n.error());
        // The file shrank after its size was taken; the result is cut to what was read. Bytes
        // added since then are left out, so the limit holds for a growing file too.
        if (*n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

IoResult<void> sync_path(const fs::path& path) {
    // Read-only is enough for fsync(), and it is the only way to open a folder, which cannot be
    // opened for writing.
    int fd = file_system().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(last_error());
    File f(fd);
    return f.sync();
}

IoResult<void> sync_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare name such as "a.txt" has an empty parent path, which open() would refuse; its folder
    // is the current one.
    if (parent.empty()) parent = ".";
    return sync_path(parent);
}

// Climbs from `path` to the nearest folder that exists, then makes the missing ones from the top
// down. With only /a there, /a/b/c collects c and b, makes /a/b and flushes /a, then makes /a/b/c
// and flushes /a/b.
IoResult<void> make_folders(const fs::path& path) {
    std::vector<fs::path> missing;
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        FileStatus st;
        if (file_system().stat(p.c_str(), st) == 0) {
            if (st.kind != FileKind::folder) return tl::unexpected(std::make_error_code(std::errc::not_a_directory));
            break;
        }
        if (errno != ENOENT) return tl::unexpected(last_error());
        missing.push_back(p);
        // The parent of "/" is "/" itself, so without this the climb would not end there. A
        // relative path ends with an empty parent instead.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is let through because another process may have made the folder since the climb,
        // and because "a/b/" is collected both with and without its slash. The parent is flushed
        // even then, as the other maker may not have done so yet.
        if (file_system().mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return tl::unexpected(last_error());
        if (auto s = sync_parent(*it); !s) return s;
    }
    return {};
}

// Only `base` is checked before make_folders() takes over. The two paths are not compared, so the
// caller must pass a `path` that lies below `base`.
IoResult<void> make_folders_within(const fs::path& base, const fs::path& path) {
    FileStatus st;
    if (file_system().stat(base.c_str(), st) != 0) return tl::unexpected(last_error());
    if (st.kind != FileKind::folder) return tl::unexpected(std::make_error_code(std::errc::not_a_directory));
    return make_folders(path);
}

IoResult<std::string> file_identity(const fs::path& path) {
    FileStatus st;
    if (file_system().stat(path.c_str(), st) != 0) return tl::unexpected(last_error());
    std::string id = std::to_string(st.device);
    // The colon keeps pairs apart: device 1 with inode 23 gives "1:23", device 12 with inode 3
    // gives "12:3".
    id += ':';
    id += std::to_string(st.inode);
    return id;
}

IoResult<std::uint64_t> file_system_of(const fs::path& path) {
    std::error_code ec;
    // Made absolute so that the climb below has a root to end at, even for a relative path of
    // which nothing exists yet.
    fs::path at = fs::absolute(path, ec).lexically_normal();
    if (ec) return tl::unexpected(ec);
    for (;;) {
        FileStatus st;
        if (file_system().stat(at.c_str(), st) == 0) return st.device;
        std::error_code why = last_error();
        // Only a missing name sends the search one folder up: for /data/new/x with just /data
        // there, it is the third stat() that answers. Other errors, such as a folder that may not
        // be searched, are returned, and so is a failure at the root itself.
        if (why != std::errc::no_such_file_or_directory || !at.has_relative_path()) return tl::unexpected(why);
        at = at.parent_path();
    }
}

fs::path state_folder() {
    if (const char* d = std::getenv("STATE_DIRECTORY"); d != nullptr && *d != '\0') {
        std::string first(d);
        // systemd joins several state directories with colons; the first is used, so
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a".
        if (auto colon = first.find(':'); colon != std::string::npos) first.resize(colon);
        return first;
    }
    if (::geteuid() == 0) return "/var/lib/ostrel-store";
    // A relative value here or in HOME is passed over, since the folder would then depend on where
    // the program was started.
    if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') return fs::path(x) / "ostrel-store";
    if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/')
        return fs::path(h) / ".local" / "state" / "ostrel-store";
    return "/var/lib/ostrel-store";
}

// Nothing is flushed here. A caller that needs the new name to outlive a power cut calls
// sync_parent() afterwards, as write_file_atomic() does.
IoResult<void> rename_over(const fs::path& from, const fs::path& to) {
    if (file_system().rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(last_error());
    return {};
}

IoResult<void> hard_link(const fs::path& from, const fs::path& to) {
    if (file_system().link(from.c_str(), to.c_str()) != 0) return tl::unexpected(last_error());
    return {};
}

IoResult<void> remove_file(const fs::path& path) {
    if (file_system().unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(last_error());
    return {};
}

IoResult<void> rename_new(const fs::path& from, const fs::path& to) {
    if (file_system().rename_noreplace(from.c_str(), to.c_str()) == 0) return {};
    // These codes mean that the refusing rename is not supported; anything else, EEXIST included,
    // is the real answer and is returned.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return tl::unexpected(last_error());
    // A file system without the flag: link() gives the name only when it is free.
    if (file_system().link(from.c_str(), to.c_str()) != 0) return tl::unexpected(last_error());
    // Between link() and this call the file has both names, so this way is not a single step as
    // the rename is.
    file_system().unlink(from.c_str());
    return {};
}

IoResult<void> remove_empty_folder(const fs::path& path) {
    if (file_system().rmdir(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(last_error());
    return {};
}

IoResult<bool> remove_name(const fs::path& path) {
    FileStatus st;
    // lstat() and not stat(), so that a link to a folder is unlinked as a link and not handed to
    // rmdir().
    if (file_system().lstat(path.c_str(), st) != 0) {
        if (errno == ENOENT) return false;
        return tl::unexpected(last_error());
    }
    const int rc = st.kind == FileKind::folder ? file_system().rmdir(path.c_str()) : file_system().unlink(path.c_str());
    if (rc == 0) return true;
    // The name went away between the two calls; as this call did not remove it, the answer is
    // false.
    if (errno == ENOENT) return false;
    return tl::unexpected(last_error());
}

namespace {

// Works from the bottom up, because rmdir() takes only empty folders. Each name that went counts
// one, the folder itself included: a folder with two files gives 1 + 1 + 1 = 3. Names that someone
// else removed meanwhile are not counted and are no error.
IoResult<std::uint64_t> remove_below(const fs::path& path, FileKind kind) {
    std::uint64_t removed = 0;
    if (kind == FileKind::folder) {
        std::vector<FolderEntry> names;
        if (file_system().list(path.c_str(), names) != 0) {
            if (errno == ENOENT) return 0;
            return tl::unexpected(last_error());
        }
        for (const FolderEntry& e : names) {
            // The kind comes from the listing, which tells a link as a link, so a link to a folder
            // is unlinked and nothing behind it is touched.
            auto below = remove_below(path / e.name, e.kind);
            if (!below) return below;
            removed += *below;
        }
    }
    const int rc = kind == FileKind::folder ? file_system().rmdir(path.c_str()) : file_system().unlink(path.c_str());
    if (rc == 0) return removed + 1;
    if (errno == ENOENT) return removed;
    return tl::unexpected(last_error());
}

IoResult<FileStatus> status_by(bool follow, const fs::path& path) {
    FileStatus st;
    const int rc = follow ? file_system().stat(path.c_str(), st) : file_system().lstat(path.c_str(), st);
    if (rc == 0) return st;
    // ENOTDIR is what a path below a plain file gives, so nothing can be there either. Other
    // errors stay errors, so that "could not look" is never taken for "not there".
    if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
    return tl::unexpected(last_error());
}

}  // namespace

IoResult<std::uint64_t> remove_tree(const fs::path& path) {
    FileStatus st;
    if (file_system().lstat(path.c_str(), st) != 0) {
        if (errno == ENOENT) return 0;
        return tl::unexpected(last_error());
    }
    return remove_below(path, st.kind);
}

IoResult<FileStatus> status(const fs::path& path) { return status_by(true, path); }

IoResult<FileStatus> link_status(const fs::path& path) { return status_by(false, path); }

IoResult<bool> exists(const fs::path& path) {
    // The call is qualified because the argument is a std::filesystem path, which would also bring
    // that library's own status() into the lookup. map() passes an error on unchanged.
    return platform::status(path).map([](const FileStatus& st) { return st.kind != FileKind::none; });
}

IoResult<bool> is_folder(const fs::path& path) {
    return platform::status(path).map([](const FileStatus& st) { return st.kind == FileKind::folder; });
}

IoResult<bool> is_file(const fs::path& path) {
    return platform::status(path).map([](const FileStatus& st) { return st.kind == FileKind::file; });
}

IoResult<std::uint64_t> file_size(const fs::path& path) {
    FileStatus st;
    if (file_system().stat(path.c_str(), st) != 0) return tl::unexpected(last_error());
    if (st.kind == FileKind::folder) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (st.kind != FileKind::file) return tl::unexpected(std::make_error_code(std::errc::not_supported));
    return st.size;
}

IoResult<fs::file_time_type> modified_time(const fs::path& path) {
    FileStatus st;
    if (file_system().stat(path.c_str(), st) != 0) return tl::unexpected(last_error());
    return st.modified;
}

IoResult<void> set_modified_time(const fs::path& path, fs::file_time_type when) {
    if (file_system().set_modified(path.c_str(), when) != 0) return tl::unexpected(last_error());
    return {};
}

IoResult<void> set_mode(const fs::path& path, unsigned mode) {
    // The mask drops the file type bits, so a whole st_mode such as 0100644 can be passed and
    // gives 0644.
    if (file_system().chmod(path.c_str(), mode & 07777) != 0) return tl::unexpected(last_error());
    return {};
}

IoResult<bool> same_file(const fs::path& a, const fs::path& b) {
    auto sa = platform::status(a);
    if (!sa) return tl::unexpected(sa.error());
    auto sb = platform::status(b);
    if (!sb) return tl::unexpected(sb.error());
    const bool in_a = sa->kind != FileKind::none, in_b = sb->kind != FileKind::none;
    // Two missing paths must be ruled out first: their statuses are both all zero, and would
    // compare as the same file. The device is compared as well because inode numbers repeat from
    // one file system to another.
    if (!in_a && !in_b) return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return in_a && in_b && sa->device == sb->device && sa->inode == sb->inode;
}

IoResult<std::vector<FolderEntry>> list_folder(const fs::path& path) {
    std::vector<FolderEntry> names;
    if (file_system().list(path.c_str(), names) != 0) return tl::unexpected(last_error());
    return names;
}

IoResult<bool> make_folder(const fs::path& path, unsigned mode) {
    if (file_system().mkdir(path.c_str(), mode) == 0) return true;
    // Saved before the stat() below, which may change errno. When that finds no folder, for
    // example at a dangling link, the caller gets this first error, EEXIST.
    std::error_code why = last_error();
    if (why != std::errc::file_exists) return tl::unexpected(why);
    FileStatus st;
    if (file_system().stat(path.c_str(), st) == 0 && st.kind == FileKind::folder) return false;
    return tl::unexpected(why);
}

namespace {

// Appends to the last name and adds no path part: "a/b.json" with ".part" gives "a/b.json.part".
// Staying in the same folder matters, as a rename cannot cross file systems.
fs::path temp_beside(const fs::path& path, const std::string& suffix) {
    fs::path t = path;
    t += suffix;
    return t;
}

// Writes, flushes and closes a fresh temporary file; removes it on failure.
IoResult<void> write_temp(const fs::path& temp, std::string_view bytes, unsigned mode, bool sync,
                          const FileStatus* keep) {
    // Clears what an interrupted earlier run may have left, since create_new() refuses a name in
    // use. The result is not needed: if the name is still there, create_new() reports it.
    file_system().unlink(temp.c_str());
    auto f = File::create_new(temp, mode);
    if (!f) return tl::unexpected(f.error());
    // `ec` is worked out before the body runs, so closing and unlinking cannot change the error
    // that the caller gets.
    auto undo = [&](std::error_code ec) -> IoResult<void> {
        (void)f->close();
        file_system().unlink(temp.c_str());
        return tl::unexpected(ec);
    };
    if (keep != nullptr) {
        // Keep the old file's mode and, where we may, its owner: a settings or credentials
        // file that an operator locked down must not open up through a rewrite.
        if (::fchmod(f->fd(), keep->mode) != 0) return undo(last_error());
        // Only when it differs: a new file is already its writer's, and a service whose system
        // calls are filtered may not be allowed chown at all.
        FileStatus made;
        // Asks who owns the new file, to compare with the old one. If the change of owner is then
        // refused with EPERM, the write goes on and the file stays its writer's.
        if (file_system().fstat(f->fd(), made) != 0) return undo(last_error());
        if ((made.owner != keep->owner || made.group != keep->group) &&
            ::fchown(f->fd(), keep->owner, keep->group) != 0 && errno != EPERM)
            return undo(last_error());
    } else if (::fchmod(f->fd(), mode) != 0) {
        // The umask may have narrowed the mode asked for; a new file gets exactly `mode`.
        return undo(last_error());
    }
    // Mode and owner are set by now, so the contents never sit in a file more open than the final
    // one.
    if (auto w = f->write_all(bytes); !w) return undo(w.error());
    if (sync) {
        // The flush has to come before the caller's rename; otherwise a power cut could leave the
        // final name on a file whose bytes never reached the disk.
        if (auto s = f->sync(); !s) return undo(s.error());
    }
    // Some file systems report a late write error only on close, so this counts as a failed write.
    if (auto c = f->close(); !c) {
        file_system().unlink(temp.c_str());
        return tl::unexpected(c.error());
    }
    return {};
}

}  // namespace

// The process id keeps processes apart and the counter keeps calls within one apart, on any
// thread. The first call in process 412 for "data.json" with ".part" gives "data.json.412-0.part".
fs::path unique_temp_path(const fs::path& path, std::string_view suffix) {
    static std::atomic<std::uint64_t> next{0};
    std::string tag = std::to_string(::getpid());
    tag += '-';
    tag += std::to_string(next.fetch_add(1));
    fs::path t = path;
    t += ".";
    t += tag;
    t += suffix;
    return t;
}

IoResult<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                 const WriteOptions& options) {
    FileStatus old;
    bool exists = file_system().stat(path.c_str(), old) == 0;
    // This applies only when there is no old file, whose mode would otherwise win. `secret`
    // overrides `new_mode`: with 0644 asked for, the new file still gets 0600.
    unsigned mode = options.secret ? 0600u : options.new_mode;
    fs::path temp = options.unique_temp ? unique_temp_path(path, options.temp_suffix)
                                        : temp_beside(path, options.temp_suffix);
    if (auto w = write_temp(temp, bytes, mode, options.sync, exists ? &old : nullptr); !w)
        return w;
    if (auto r = rename_over(temp, path); !r) {
        file_system().unlink(temp.c_str());
        return r;
    }
    // `path` already has its new contents here, so an error from this step means only that the
    // change may not survive a power cut.
    if (options.sync) return sync_parent(path);
    return {};
}

IoResult<void> write_replacement(const fs::path& temp, const fs::path& like,
                                 std::string_view bytes, unsigned new_mode) {
    FileStatus old;
    bool exists = file_system().stat(like.c_str(), old) == 0;
    // Always flushed. On success `temp` is left for the caller, who renames it over `like` and
    // then flushes the folder; on failure it is already removed.
    return write_temp(temp, bytes, new_mode, true, exists ? &old : nullptr);
}

IoResult<void> create_new_file(const fs::path& path, std::string_view bytes, bool sync,
                               unsigned mode) {
    // The bytes go in under the final name, so others can see the file while it is being filled;
    // publish_new_file() avoids that. An EEXIST returns before `undo` exists, so a file that was
    // there already is never removed.
    auto f = File::create_new(path, mode);
    if (!f) return tl::unexpected(f.error());
    auto undo = [&](std::error_code ec) -> IoResult<void> {
        (void)f->close();
        file_system().unlink(path.c_str());
        return tl::unexpected(ec);
    };
    if (auto w = f->write_all(bytes); !w) return undo(w.error());
    if (sync) {
        if (auto s = f->sync(); !s) return undo(s.error());
    }
    if (auto c = f->close(); !c) {
        file_system().unlink(path.c_str());
        return tl::unexpected(c.error());
    }
    if (sync) return sync_parent(path);
    return {};
}

IoResult<void> publish_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    // A temporary name of this call's own: two writers racing for the name must never write
    // into one temporary file, or the loser's bytes could be published as the winner's.
    fs::path temp = unique_temp_path(path, ".new");
    if (auto w = write_temp(temp, bytes, mode, true, nullptr); !w) return w;
    // link() gives the name only when it is free, so a file already there is never replaced.
    // Folders that take no hard links (FAT, exFAT, some shares) get a rename that refuses to
    // replace instead.
    int rc = file_system().link(temp.c_str(), path.c_str());
    std::error_code ec = rc == 0 ? std::error_code{} : last_error();
    // EEXIST is not among these codes: a taken name goes straight to the clean-up below and is
    // reported.
    if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) {
        rc = file_system().rename_noreplace(temp.c_str(), path.c_str());
        // The rename has used up the temporary name, so there is nothing to unlink.
        if (rc == 0) return sync_parent(path);
        ec = last_error();
    }
    // After a successful link() this drops the second name of the published file; after a failure
    // it removes the unused file itself.
    file_system().unlink(temp.c_str());
    if (rc != 0) return tl::unexpected(ec);
    return sync_parent(path);
}

}  // namespace ostrel::platform
