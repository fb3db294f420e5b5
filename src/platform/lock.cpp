#include "platform/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::platform {

IoResult<FileLock> FileLock::try_lock(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return tl::unexpected(last_error());
    File f(fd);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file
    fl.l_pid = 0;  // required for OFD locks
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int e = errno;
        if (e == EAGAIN || e == EACCES)
            return tl::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        return tl::unexpected(std::error_code(e, std::generic_category()));
    }
    return FileLock(std::move(f));
}

IoResult<void> FileLock::set_note(std::string_view text) {
    if (::ftruncate(file_.fd(), 0) != 0) return tl::unexpected(last_error());
    if (::lseek(file_.fd(), 0, SEEK_SET) != 0) return tl::unexpected(last_error());
    return file_.write_all(text);
}

bool FileLock::is_held(const std::error_code& ec) {
    return ec == std::errc::resource_unavailable_try_again;
}

}  // namespace ostrel::platform
