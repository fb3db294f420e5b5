#pragma once
// Which threads may block. The runtime marks each of its io threads; a thread so marked
// carries every connection of its context, so a call that blocks on one (SQLite, a file, a
// password hash) stalls them all. The calls that block assert that they are not on such a
// thread; in a build with the check on (OSTREL_IO_THREAD_CHECK, the build the suite runs) the
// fault names the call and stops the program.

namespace ostrel::base {

// Marks (or unmarks) the calling thread as an io thread of the runtime.
void mark_io_thread(bool on) noexcept;
[[nodiscard]] bool on_io_thread() noexcept;
// Whether this build stops on blocking work on an io thread.
[[nodiscard]] bool io_thread_check_on() noexcept;

// Stops the program when the calling thread is an io thread and the check is on.
void assert_not_io_thread(const char* what, const char* file, int line) noexcept;

}  // namespace ostrel::base

#define OSTREL_ASSERT_NOT_IO_THREAD(what) ::ostrel::base::assert_not_io_thread(what, __FILE__, __LINE__)
