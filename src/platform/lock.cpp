/*
 * Takes exclusive locks on files through fcntl and keeps each one as long as its open handle. The
 * static functions open the path, try the lock without blocking and move the open file into the
 * FileLock they answer; on failure the local File closes it again. Contention is folded into one
 * error, which is_held recognises, so callers can tell it from a real failure. A wait with a
 * deadline blocks in the kernel and relies on a per-thread timer signal to break the call, after
 * which the loop looks at the clock.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/io_thread.h"
#include "platform/file_system.h"

namespace ostrel::platform {

namespace {

std::error_code held_error() { return std::make_error_code(std::errc::resource_unavailable_try_again); }

// F_OFD_SETLK or F_OFD_SETLKW of an exclusive lock on the whole file.
int set_lock(int fd, int command) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file
    fl.l_pid = 0;  // required for OFD locks
    return ::fcntl(fd, command, &fl);
}

// POSIX lets fcntl report a conflicting lock as EAGAIN or EACCES; both become the one held error,
// and other numbers pass through unchanged.
std::error_code lock_error(int e) {
    if (e == EAGAIN || e == EACCES) return held_error();
    return {e, std::generic_category()};
}

// Takes over `fd`: from the File on, each way out either closes it or moves it into the lock.
// `make` is handed in because FileLock's constructor is private and only its own members can call
// it.
IoResult<FileLock> try_open_fd(int fd, auto make) {
    if (fd < 0) return tl::unexpected(last_error());
    File f(fd);
    if (set_lock(fd, F_OFD_SETLK) != 0) return tl::unexpected(lock_error(errno));
    return make(std::move(f));
}

// The signal that ends a blocking wait at its deadline: delivered only to the waiting thread,
// by its own timer, with a handler that does nothing but interrupt the system call.
int deadline_signal() {
    // Signal handlers belong to the whole process, so one installation serves every waiting
    // thread.
    static std::once_flag once;
    static const int sig = SIGRTMIN + 5;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wait must come back with EINTR
        ::sigaction(sig, &sa, nullptr);
    });
    return sig;
}

// A timer that interrupts this thread at `deadline` and every few milliseconds after it, so
// that a signal that lands just before the wait begins cannot leave it blocked for good.
class DeadlineTimer {
public:
    explicit DeadlineTimer(std::chrono::steady_clock::time_point deadline) {
        const int sig = deadline_signal();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &set, &old_mask_);
        struct sigevent ev {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = sig;
        ev._sigev_un._tid = ::gettid();  // glibc 2.36 names it only so
        if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
        armed_ = true;
        // At least one clock tick, since an it_value of zero would disarm the timer instead of
        // firing it at once.
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct itimerspec when {};
        // Split into whole seconds and the rest: 2.5 s left is 2'500'000'000 ns, giving tv_sec 2
        // and tv_nsec 500'000'000.
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        when.it_interval.tv_nsec = 5'000'000;
        ::timer_settime(timer_, 0, &when, nullptr);
    }
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;
    ~DeadlineTimer() {
        // The timer goes before the old mask comes back, so it makes no new signals once the
        // thread's mask is restored.
        if (armed_) ::timer_delete(timer_);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    [[nodiscard]] bool armed() const { return armed_; }

private:
    timer_t timer_{};
    sigset_t old_mask_{};
    bool armed_ = false;
};

}  // namespace

IoResult<FileLock> FileLock::try_lock(const fs::path& path) {
    OSTREL_ASSERT_NOT_IO_THREAD("a file lock");
    return try_open_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644),
                       [](File f) { return FileLock(std::move(f)); });
}

IoResult<FileLock> FileLock::try_lock_existing(const fs::path& path) {
    OSTREL_ASSERT_NOT_IO_THREAD("a file lock");
    return try_open_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC), [](File f) { return FileLock(std::move(f)); });
}

IoResult<FileLock> FileLock::lock_until(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
    OSTREL_ASSERT_NOT_IO_THREAD("a file lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return tl::unexpected(last_error());
    File f(fd);
    // A free lock is taken here without any timer or signal, even when the deadline has already
    // passed.
    if (set_lock(fd, F_OFD_SETLK) == 0) return FileLock(std::move(f));
    if (std::error_code e = lock_error(errno); e != held_error()) return tl::unexpected(e);
    if (std::chrono::steady_clock::now() >= deadline) return tl::unexpected(held_error());
    DeadlineTimer timer(deadline);
    if (!timer.armed()) return tl::unexpected(last_error());
    for (;;) {
        if (set_lock(fd, F_OFD_SETLKW) == 0) return FileLock(std::move(f));
        if (errno != EINTR) return tl::unexpected(lock_error(errno));
        // A signal may arrive early or come from elsewhere, so EINTR alone proves nothing; before
        // the deadline the wait simply starts again.
        if (std::chrono::steady_clock::now() >= deadline) return tl::unexpected(held_error());
    }
}

// The lock belongs to the open file description behind `file`, so no FileLock is made and nothing
// needs to be released separately.
IoResult<void> FileLock::hold(const File& file) {
    if (set_lock(file.fd(), F_OFD_SETLK) != 0) return tl::unexpected(lock_error(errno));
    return {};
}

IoResult<void> FileLock::set_note(std::string_view text) {
    if (::ftruncate(file_.fd(), 0) != 0) return tl::unexpected(last_error());
    // ftruncate leaves the file offset where it was. Without the seek, a second note would start
    // after the length of the first, with zero bytes before it.
    if (::lseek(file_.fd(), 0, SEEK_SET) != 0) return tl::unexpected(last_error());
    return file_.write_all(text);
}

IoResult<bool> FileLock::locks(const fs::path& path) const {
    if (!held()) return false;
    FileStatus mine;
    if (file_system().fstat(file_.fd(), mine) != 0) return tl::unexpected(last_error());
    auto there = platform::status(path);
    if (!there) return tl::unexpected(there.error());
    // Device and inode together identify a file; the path alone would also match a replacement of
    // the same name.
    return there->kind != FileKind::none && there->device == mine.device && there->inode == mine.inode;
}

bool FileLock::is_held(const std::error_code& ec) {
    return ec == std::errc::resource_unavailable_try_again;
}

}  // namespace ostrel::platform
