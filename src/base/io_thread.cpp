/*
 * Keeps one flag per thread, false until that thread marks itself, and in a checking build aborts
 * with a stack trace when a blocking call finds it set.
 */
#include "base/io_thread.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::base {

namespace {
thread_local bool tl_io_thread = false;
}

void mark_io_thread(bool on) noexcept { tl_io_thread = on; }

bool on_io_thread() noexcept { return tl_io_thread; }

bool io_thread_check_on() noexcept {
#if defined(OSTREL_IO_THREAD_CHECK) && OSTREL_IO_THREAD_CHECK
    return true;
#else
    return false;
#endif
}

void assert_not_io_thread(const char* what, const char* file, int line) noexcept {
    if (!tl_io_thread || !io_thread_check_on()) return;
    std::fprintf(stderr, "fatal: %s on an io thread (%s:%d); it must run as a blocking job\n", what, file, line);
    void* frames[48];
    // Takes at most 48 frames; the symbols then go straight to the descriptor, without allocating.
    int n = ::backtrace(frames, 48);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ostrel::base
