#pragma once
// The system calls through which files.h reads, writes, flushes, names, lists and removes
// files. The real one calls the kernel, and stops the program when called on an io thread; a
// test may put in one of its own that fails a chosen call or forgets, as a power cut would,
// what was never flushed. Each call answers as the system call does: -1 with errno set on
// failure.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::platform {

// What a name on disk is. `none`: nothing by that name.
enum class FileKind { none, file, folder, link, other };

// What stat() tells of a file.
struct FileStatus {
    FileKind kind = FileKind::none;
    std::uint64_t size = 0;
    unsigned mode = 0;  // the permission bits (07777)
    unsigned owner = 0;  // user and group ids
    unsigned group = 0;
    std::filesystem::file_time_type modified{};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;  // names linked to it
};

// One name in a folder, and what it is itself (a link is a link, not what it points at).
struct FolderEntry {
    std::string name;
    FileKind kind = FileKind::none;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual int open(const char* path, int flags, unsigned mode) = 0;
    virtual ssize_t read(int fd, void* out, std::size_t n) = 0;
    virtual ssize_t pread(int fd, void* out, std::size_t n, off_t offset) = 0;
    virtual ssize_t write(int fd, const void* bytes, std::size_t n) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    // rename() that fails with EEXIST rather than replace `to`.
    virtual int rename_noreplace(const char* from, const char* to) = 0;
    virtual int link(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int mkdir(const char* path, unsigned mode) = 0;
    virtual int rmdir(const char* path) = 0;
    // stat() follows a link at `path`; lstat() tells of the link itself.
    virtual int stat(const char* path, FileStatus& out) = 0;
    virtual int lstat(const char* path, FileStatus& out) = 0;
    virtual int fstat(int fd, FileStatus& out) = 0;
    // The names in a folder (without "." and ".."), in the order the system gives them.
    virtual int list(const char* path, std::vector<FolderEntry>& out) = 0;
    virtual int chmod(const char* path, unsigned mode) = 0;
    // Sets the time the file was last written.
    virtual int set_modified(const char* path, std::filesystem::file_time_type when) = 0;
    // fallocate() keeping the size: blocks for the range where the file has none.
    virtual int allocate(int fd, off_t offset, off_t length);
};

// The kernel's own calls.
[[nodiscard]] FileSystem& real_file_system();

// The one in use: the real one unless a test put another in its place.
[[nodiscard]] FileSystem& file_system();

// Puts `replacement` in use for the whole process (the real one again for nullptr) and
// answers the one it replaces. For tests: nothing else may be writing files meanwhile.
FileSystem* use_file_system(FileSystem* replacement);

}  // namespace ostrel::platform
