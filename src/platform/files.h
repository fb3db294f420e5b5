#pragma once
// Files on disk: whole reads, whole writes that are never seen half written, create-new,
// flushing to stable storage, what a name is, listing and removing. Failures are the operating
// system's own error codes. Every call goes through file_system(), so that a test can fail one
// or cut the power; nothing outside this module reaches the disk another way.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file_system.h"

namespace ostrel::platform {

namespace fs = std::filesystem;

template <class T>
using IoResult = tl::expected<T, std::error_code>;

// The error of the last failed system call.
std::error_code last_error();

// Reads a whole file.
[[nodiscard]] IoResult<std::string> read_file(const fs::path& path);

struct WriteOptions {
    // The temporary name beside the file, as a suffix of its name (".part", ".json.part", ...).
    std::string temp_suffix = ".part";
    // A file that may hold a secret: a new one is made 0600 (an existing one keeps its mode).
    bool secret = false;
    // Mode of a new file that holds no secret.
    unsigned new_mode = 0644;
    // Flush the file before the rename (and the folder after it).
    bool sync = true;
    // Give the temporary file a name of this call's own (`<name>.<tag><suffix>`), so that two
    // writers of one file never write into one temporary file. Off only where the final
    // name is itself fresh (a new pack), so the temporary name can be told from its file.
    bool unique_temp = true;
};

// A temporary name beside `path` that no other writer uses: `<name>.<pid>-<n><suffix>`.
[[nodiscard]] fs::path unique_temp_path(const fs::path& path, std::string_view suffix);

// Writes `bytes` beside `path` under its temporary name, flushes it, renames it over `path`
// and flushes the folder. An existing file's mode and owner are kept. On failure the
// temporary file is removed and `path` is untouched.
[[nodiscard]] IoResult<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                               const WriteOptions& options = {});

// Writes `bytes` as the whole file `temp` (replacing whatever is there), flushed, with the
// mode and owner of `like` when that exists, else `new_mode`. For writers that report a
// failed write apart from a failed rename: the caller then renames `temp` over `like`.
[[nodiscard]] IoResult<void> write_replacement(const fs::path& temp, const fs::path& like,
                                               std::string_view bytes, unsigned new_mode = 0644);

// Creates `path`, which must not exist (EEXIST otherwise), writes `bytes` and optionally
// flushes it. A failed write removes the file again.
[[nodiscard]] IoResult<void> create_new_file(const fs::path& path, std::string_view bytes,
                                             bool sync, unsigned mode = 0644);

// Writes `bytes` under a temporary name, flushes it, then gives it the name `path` only when
// `path` does not exist yet (EEXIST otherwise), and flushes the folder. Never replaces a file
// and never leaves `path` partly written.
[[nodiscard]] IoResult<void> publish_new_file(const fs::path& path, std::string_view bytes,
                                              unsigned mode = 0644);

// Makes `path` and any missing folders above it, flushing the folder that holds each one made,
// so that a file later answered as stored cannot vanish with its new folder in a power cut.
[[nodiscard]] IoResult<void> make_folders(const fs::path& path);

// The same below `base` only: `base` must be a folder already (the system's error otherwise),
// so a folder that went away with its disk is never made again on the empty mount point.
[[nodiscard]] IoResult<void> make_folders_within(const fs::path& base, const fs::path& path);

// Renames `from` over `to` (replacing it).
[[nodiscard]] IoResult<void> rename_over(const fs::path& from, const fs::path& to);

// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise).
[[nodiscard]] IoResult<void> rename_new(const fs::path& from, const fs::path& to);

// Gives the file at `from` the further name `to`, which must not exist (EEXIST otherwise).
[[nodiscard]] IoResult<void> hard_link(const fs::path& from, const fs::path& to);

// Removes the name `path`; one that is not there is no error.
[[nodiscard]] IoResult<void> remove_file(const fs::path& path);

// Removes the empty folder `path`; one that is not there is no error (ENOTEMPTY when it holds
// anything).
[[nodiscard]] IoResult<void> remove_empty_folder(const fs::path& path);

// Removes the file, link or empty folder `path`, whichever it is; answers whether there was
// one (a missing path is no error).
[[nodiscard]] IoResult<bool> remove_name(const fs::path& path);

// Removes `path` and, when it is a folder, everything below it (a link is removed, never
// followed). Answers how many names went; a missing path is 0. Stops at the first failure.
// Like the removals above, it flushes nothing: sync_parent() makes a removal outlive a power cut.
[[nodiscard]] IoResult<std::uint64_t> remove_tree(const fs::path& path);

// The whole of a small file that another user may have written: `path` itself must be a
// plain file (a link, a pipe or a device is refused with ELOOP or EINVAL) of at most `most`
// bytes (EFBIG), opened without waiting on it.
[[nodiscard]] IoResult<std::string> read_plain_file(const fs::path& path, std::size_t most);

// What `path` is, following a link. A missing path (or one below a file) is a value of kind
// `none`, not an error.
[[nodiscard]] IoResult<FileStatus> status(const fs::path& path);
// The same of the name itself: a link is told as a link.
[[nodiscard]] IoResult<FileStatus> link_status(const fs::path& path);

// Whether anything is at `path` (following a link: a dangling one is not there).
[[nodiscard]] IoResult<bool> exists(const fs::path& path);
// Whether `path` is a folder / a plain file (following a link).
[[nodiscard]] IoResult<bool> is_folder(const fs::path& path);
[[nodiscard]] IoResult<bool> is_file(const fs::path& path);

// The size of the plain file `path` (EISDIR for a folder, ENOTSUP for anything else).
[[nodiscard]] IoResult<std::uint64_t> file_size(const fs::path& path);

// When the file at `path` was last written; and setting that time.
[[nodiscard]] IoResult<fs::file_time_type> modified_time(const fs::path& path);
[[nodiscard]] IoResult<void> set_modified_time(const fs::path& path, fs::file_time_type when);

// Sets the permission bits of `path` (07777) to `mode`.
[[nodiscard]] IoResult<void> set_mode(const fs::path& path, unsigned mode);

// Whether `a` and `b` name one file (following links): false when only one exists, ENOENT
// when neither does.
[[nodiscard]] IoResult<bool> same_file(const fs::path& a, const fs::path& b);

// The names in the folder `path` with what each is itself (a link as a link), in the
// system's order.
[[nodiscard]] IoResult<std::vector<FolderEntry>> list_folder(const fs::path& path);

// Makes the one folder `path`; answers false when a folder is there already (EEXIST when
// something else is). Nothing is flushed: make_folders() is for folders that must last.
[[nodiscard]] IoResult<bool> make_folder(const fs::path& path, unsigned mode = 0755);

// Flushes a file or a folder (by path) to stable storage.
[[nodiscard]] IoResult<void> sync_path(const fs::path& path);
// Flushes the folder holding `path`, so that a name made or changed in it survives a power cut.
[[nodiscard]] IoResult<void> sync_parent(const fs::path& path);

// What tells one file from another on its system: "<device>:<inode>".
[[nodiscard]] IoResult<std::string> file_identity(const fs::path& path);

// The file system `path` is on (its device number), or that of the nearest folder above it
// that exists when it does not: where it would be made.
[[nodiscard]] IoResult<std::uint64_t> file_system_of(const fs::path& path);

// The folder for what this program keeps of its own outside any data disk: $STATE_DIRECTORY
// (set by systemd for a unit with a StateDirectory), else /var/lib/ostrel-store for root, else
// the user's state folder ($XDG_STATE_HOME, or ~/.local/state) joined with ostrel-store.
[[nodiscard]] fs::path state_folder();

// Gives the open file `fd` disk blocks for `length` bytes at `offset` where it has none, its
// bytes and its size kept (ENOSPC when the disk has no room; ENOTSUP where the file system
// cannot). For a file written through a map of it, where a full disk cannot be answered.
[[nodiscard]] IoResult<void> allocate_blocks(int fd, std::uint64_t offset, std::uint64_t length);

// An open file descriptor, closed when dropped.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }

    // Opens for reading.
    [[nodiscard]] static IoResult<File> open_read(const fs::path& path);
    // Creates a new file for writing; fails with EEXIST when it exists.
    [[nodiscard]] static IoResult<File> create_new(const fs::path& path, unsigned mode = 0644);
    // Opens for appending, created when missing.
    [[nodiscard]] static IoResult<File> open_append(const fs::path& path, unsigned mode = 0644);
    // Opens for writing, created when missing, truncated.
    [[nodiscard]] static IoResult<File> create_truncate(const fs::path& path, unsigned mode = 0644);

    [[nodiscard]] IoResult<void> write_all(std::string_view bytes);
    // Reads exactly `n` bytes at `offset` into `out` (EIO-like short read gives an error).
    [[nodiscard]] IoResult<void> read_at(std::uint64_t offset, char* out, std::size_t n) const;
    // Reads up to `n` bytes at `offset`; 0 at the end of the file.
    [[nodiscard]] IoResult<std::size_t> read_some(std::uint64_t offset, char* out, std::size_t n) const;
    [[nodiscard]] IoResult<std::uint64_t> size() const;
    // Its size, and whether any name still links to it (none once it was removed).
    struct State {
        std::uint64_t size = 0;
        bool removed = false;
    };
    [[nodiscard]] IoResult<State> state() const;
    [[nodiscard]] IoResult<void> sync();
    // Asks the system to begin writing `length` bytes at `offset` to the disk, without waiting:
    // a later sync() then has less left to do. Only a hint; sync() is still what makes them safe.
    void start_writeback(std::uint64_t offset, std::uint64_t length) const;
    [[nodiscard]] IoResult<void> close();

private:
    int fd_ = -1;
};

}  // namespace ostrel::platform
