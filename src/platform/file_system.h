#pragma once
// The system calls through which files.h reads, writes, flushes and names files. The real one
// calls the kernel; a test may put in one of its own that fails a chosen call or forgets, as a
// power cut would, what was never flushed. Each call answers as the system call does: -1 with
// errno set on failure.

#include <sys/types.h>

#include <cstddef>

namespace ostrel::platform {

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
};

// The kernel's own calls.
[[nodiscard]] FileSystem& real_file_system();

// The one in use: the real one unless a test put another in its place.
[[nodiscard]] FileSystem& file_system();

// Puts `replacement` in use for the whole process (the real one again for nullptr) and
// answers the one it replaces. For tests: nothing else may be writing files meanwhile.
FileSystem* use_file_system(FileSystem* replacement);

}  // namespace ostrel::platform
