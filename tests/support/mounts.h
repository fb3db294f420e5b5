#pragma once
// Mounts for tests that need a disk of their own: made in a mount namespace of the calling
// process, with every mount private, so nothing reaches the machine's and nothing needs
// undoing. Each answers false with the reason on standard error.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace ostrel::test {

// A mount namespace of the calling process's own, its mounts private. `folder` is made a
// mount point of its own where "/" is none (in a chroot).
inline bool own_mount_namespace(const std::filesystem::path& folder) {
    if (::unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNS): %s\n", std::strerror(errno));
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL || ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "making mounts private: %s\n", std::strerror(errno));
            return false;
        }
    }
    return true;
}

// `folder` bound onto itself and made read-only (or writable again).
inline bool bind_read_only(const std::filesystem::path& folder, bool read_only) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 && read_only) {
        std::fprintf(stderr, "binding %s: %s\n", folder.c_str(), std::strerror(errno));
        return false;
    }
    unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
    if (::mount(nullptr, folder.c_str(), nullptr, flags, nullptr) != 0) {
        std::fprintf(stderr, "remounting %s: %s\n", folder.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace ostrel::test
