#pragma once
// The running process as the operating system knows it.

#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

namespace ostrel::platform {

// The path of the running program's own file.
[[nodiscard]] tl::expected<std::filesystem::path, std::error_code> current_executable();

// The id of this process.
[[nodiscard]] unsigned current_process_id();
// Whether a process of that id is running (one this process may not signal counts).
[[nodiscard]] bool process_alive(unsigned pid);

// Makes a write to a socket or pipe whose other end has closed fail with EPIPE, for the writer
// to handle, rather than end the process. Every socket write (the listeners', the mail
// client's through libcurl, which leaves SIGPIPE alone when told not to touch signals) and
// every write to standard output relies on this; call it before any thread starts.
void ignore_broken_pipes();

// Whether standard error is a terminal (rather than a file, a pipe or the journal).
[[nodiscard]] bool standard_error_is_terminal();

}  // namespace ostrel::platform
