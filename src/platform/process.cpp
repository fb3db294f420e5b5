/*
 * Answers questions about processes from /proc, signal 0 and isatty, and turns SIGPIPE off for the
 * whole process.
 */
#include "platform/process.h"

#include <cerrno>

#include <signal.h>
#include <unistd.h>

namespace ostrel::platform {

tl::expected<std::filesystem::path, std::error_code> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return tl::unexpected(ec);
    return path;
}

unsigned current_process_id() { return static_cast<unsigned>(::getpid()); }

bool process_alive(unsigned pid) {
    // kill with 0 addresses the caller's own process group, so the answer would say nothing about
    // a process.
    if (pid == 0) return false;
    // Signal 0 delivers nothing and only checks that the target exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace ostrel::platform
