/*
 * Carries file work to the Linux system calls behind the FileSystem interface, and holds the
 * process-wide choice of which implementation file_system() hands out. Failures keep the system's
 * convention, -1 with the reason in errno, so a caller must read errno before making another call.
 * The real implementation has no state of its own; the only shared state is the atomic pointer
 * that use_file_system swaps.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/io_thread.h"

namespace ostrel::platform {

namespace {

// A link shows up only when the mode came from a call that does not follow links, such as lstat.
FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::file;
    if (S_ISDIR(mode)) return FileKind::folder;
    if (S_ISLNK(mode)) return FileKind::link;
    return FileKind::other;
}

FileStatus status_of(const struct stat& st) {
    using namespace std::chrono;
    const sys_time<nanoseconds> written{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
    // The mask keeps the permission, set-id and sticky bits and drops the type, which `kind`
    // carries: 0100644 becomes 0644.
    return FileStatus{
        .kind = kind_of(st.st_mode),
        .size = static_cast<std::uint64_t>(st.st_size),
        .mode = static_cast<unsigned>(st.st_mode & 07777),
        .owner = static_cast<unsigned>(st.st_uid),
        .group = static_cast<unsigned>(st.st_gid),
        .modified = file_clock::from_sys(written),
        .device = static_cast<std::uint64_t>(st.st_dev),
        .inode = static_cast<std::uint64_t>(st.st_ino),
        .links = static_cast<std::uint64_t>(st.st_nlink),
    };
}

// One body for stat, lstat and fstat, with `Of` being a path or a descriptor. On failure `out` is
// left as it was and errno is still the call's own.
template <class Of>
int stat_by(int (*call)(Of, struct stat*), Of of, FileStatus& out) {
    struct stat st {};
    if (call(of, &st) != 0) return -1;
    out = status_of(st);
    return 0;
}

// Every call that can block on the disk asserts it is not on an io thread; closing does not,
// as a file may be dropped anywhere and closing one only read from does not wait on the disk.
#define OSTREL_FILE_WORK() OSTREL_ASSERT_NOT_IO_THREAD("file work")

class RealFileSystem final : public FileSystem {
public:
    int open(const char* path, int flags, unsigned mode) override {
        OSTREL_FILE_WORK();
        return ::open(path, flags, mode);
    }
    // Passes the system's answer on as it is, as pread and write do: the count may be less than
    // asked and EINTR is not retried, so both are for the caller to handle.
    ssize_t read(int fd, void* out, std::size_t n) override {
        OSTREL_FILE_WORK();
        return ::read(fd, out, n);
    }
    ssize_t pread(int fd, void* out, std::size_t n, off_t offset) override {
        OSTREL_FILE_WORK();
        return ::pread(fd, out, n, offset);
    }
    ssize_t write(int fd, const void* bytes, std::size_t n) override {
        OSTREL_FILE_WORK();
        return ::write(fd, bytes, n);
    }
    int fsync(int fd) override {
        OSTREL_FILE_WORK();
        return ::fsync(fd);
    }
    int close(int fd) override { return ::close(fd); }
    int rename(const char* from, const char* to) override {
        OSTREL_FILE_WORK();
        return ::rename(from, to);
    }
    int rename_noreplace(const char* from, const char* to) override {
        OSTREL_FILE_WORK();
        // The kernel checks and renames in one step, so no other process can create `to` in
        // between; an existing `to` fails with EEXIST. AT_FDCWD resolves relative paths as plain
        // rename does.
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    }
    int link(const char* from, const char* to) override {
        OSTREL_FILE_WORK();
        return ::link(from, to);
    }
    int unlink(const char* path) override {
        OSTREL_FILE_WORK();
        return ::unlink(path);
    }
    int mkdir(const char* path, unsigned mode) override {
        OSTREL_FILE_WORK();
        return ::mkdir(path, mode);
    }
    int rmdir(const char* path) override {
        OSTREL_FILE_WORK();
        return ::rmdir(path);
    }
    int stat(const char* path, FileStatus& out) override {
        OSTREL_FILE_WORK();
        return stat_by(::stat, path, out);
    }
    int lstat(const char* path, FileStatus& out) override {
        OSTREL_FILE_WORK();
        return stat_by(::lstat, path, out);
    }
    int fstat(int fd, FileStatus& out) override {
        OSTREL_FILE_WORK();
        return stat_by(::fstat, fd, out);
    }
    int list(const char* path, std::vector<FolderEntry>& out) override {
        OSTREL_FILE_WORK();
        DIR* dir = ::opendir(path);
        if (dir == nullptr) return -1;
        // Cleared only once the folder is open, so a failed open leaves the caller's list alone,
        // while a later failure leaves it partly filled.
        out.clear();
        for (;;) {
            // readdir answers null both at the end and on an error, and only errno tells them
            // apart. It is reset on every round because the fstatat below may have set it.
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (e == nullptr) break;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // The name is copied because the next readdir may overwrite the entry. Sockets, pipes
            // and devices keep the kind `other`.
            FolderEntry entry{std::string(name), FileKind::other};
            switch (e->d_type) {
            case DT_REG: entry.kind = FileKind::file; break;
            case DT_DIR: entry.kind = FileKind::folder; break;
            case DT_LNK: entry.kind = FileKind::link; break;
            case DT_UNKNOWN: {
                // Some file systems do not say in the listing: ask the name itself.
                struct stat st {};
                // Not following links makes the answer agree with DT_LNK, and a dangling link is
                // still listed.
                if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = kind_of(st.st_mode);
                else if (errno == ENOENT) continue;  // gone since the listing
                else {
                    // closedir may change errno, so the reason is kept across it.
                    const int why = errno;
                    ::closedir(dir);
                    errno = why;
                    return -1;
                }
                break;
            }
            default: break;
            }
            out.push_back(std::move(entry));
        }
        const int why = errno;
        ::closedir(dir);
        if (why != 0) {
            errno = why;
            return -1;
        }
        return 0;
    }
    int chmod(const char* path, unsigned mode) override {
        OSTREL_FILE_WORK();
        return ::chmod(path, mode);
    }
    int set_modified(const char* path, std::filesystem::file_time_type when) override {
        OSTREL_FILE_WORK();
        using namespace std::chrono;
        const auto since = std::chrono::file_clock::to_sys(when).time_since_epoch();
        // floor rounds down, so the nanoseconds are never negative: 1.5 s before 1970 becomes -2 s
        // and 500000000 ns. Rounding toward zero would give -500000000, which utimensat refuses.
        const auto secs = floor<seconds>(since);
        // The first slot is the access time, which UTIME_OMIT leaves unchanged.
        struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(secs.count()),
                                     static_cast<long>(duration_cast<nanoseconds>(since - secs).count())}};
        return ::utimensat(AT_FDCWD, path, times, 0);
    }
};

#undef OSTREL_FILE_WORK

// Null stands for the real file system. The pointer does not own what it points to.
std::atomic<FileSystem*> in_use{nullptr};

}  // namespace

int FileSystem::allocate(int fd, off_t offset, off_t length) {
    OSTREL_ASSERT_NOT_IO_THREAD("allocating a file's blocks");
    int rc;
    // KEEP_SIZE reserves blocks without changing the file's reported size. Only an interrupted
    // call is repeated; any other failure goes back with its errno.
    do rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    while (rc != 0 && errno == EINTR);
    return rc;
}

FileSystem& real_file_system() {
    // Never destroyed: statics of other files (the open packs, the gates) close their files
    // through it as the process ends, in an order no file decides.
    static RealFileSystem* const real = new RealFileSystem;
    return *real;
}

FileSystem& file_system() {
    // Pairs with the exchange in use_file_system, so a thread that sees a replacement also sees it
    // fully constructed.
    FileSystem* fs = in_use.load(std::memory_order_acquire);
    return fs != nullptr ? *fs : real_file_system();
}

// Answers the one used before, never null, so passing that back restores it; passing null returns
// to the real one. A replacement must outlive every use of the reference file_system() gave out.
FileSystem* use_file_system(FileSystem* replacement) {
    FileSystem* before = in_use.exchange(replacement, std::memory_order_acq_rel);
    return before != nullptr ? before : &real_file_system();
}

}  // namespace ostrel::platform
