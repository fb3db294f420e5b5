#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace ostrel::platform {

namespace {

class RealFileSystem final : public FileSystem {
public:
    int open(const char* path, int flags, unsigned mode) override { return ::open(path, flags, mode); }
    ssize_t read(int fd, void* out, std::size_t n) override { return ::read(fd, out, n); }
    ssize_t pread(int fd, void* out, std::size_t n, off_t offset) override { return ::pread(fd, out, n, offset); }
    ssize_t write(int fd, const void* bytes, std::size_t n) override { return ::write(fd, bytes, n); }
    int fsync(int fd) override { return ::fsync(fd); }
    int close(int fd) override { return ::close(fd); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
    int rename_noreplace(const char* from, const char* to) override {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    }
    int link(const char* from, const char* to) override { return ::link(from, to); }
    int unlink(const char* path) override { return ::unlink(path); }
    int mkdir(const char* path, unsigned mode) override { return ::mkdir(path, mode); }
};

std::atomic<FileSystem*> in_use{nullptr};

}  // namespace

FileSystem& real_file_system() {
    // Never destroyed: statics of other files (the open packs, the gates) close their files
    // through it as the process ends, in an order no file decides.
    static RealFileSystem* const real = new RealFileSystem;
    return *real;
}

FileSystem& file_system() {
    FileSystem* fs = in_use.load(std::memory_order_acquire);
    return fs != nullptr ? *fs : real_file_system();
}

FileSystem* use_file_system(FileSystem* replacement) {
    FileSystem* before = in_use.exchange(replacement, std::memory_order_acq_rel);
    return before != nullptr ? before : &real_file_system();
}

}  // namespace ostrel::platform
