#pragma once
// Other programs: run to their end with their output collected, started and left to run,
// and asked after by process id. The system tools of the service and the chores go
// through here.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::platform {

// What a program that ran to its end left.
struct ProgramOutput {
    int status = 0;  // its exit status; 128 + the signal when a signal ended it
    std::string out;
    std::string err;
    bool timed_out = false;  // killed when its time was up
};

// Runs `program` (looked up on PATH when it names no folder) with `arguments`, its standard
// input empty, and waits for its end. Only a failure to start it is an error. With a `limit`,
// the program and whatever it started are killed once the limit has passed without its end
// (it runs in a process group of its own for that), reaped, and `timed_out` is set.
[[nodiscard]] tl::expected<ProgramOutput, std::error_code> run_captured(
    const std::string& program, const std::vector<std::string>& arguments,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Runs a tool to its end: success on status 0; otherwise an error whose text is the program,
// its arguments joined by spaces, ": ", then what it printed on standard output and standard
// error, each trimmed, one straight after the other. A program that cannot be started gives
// the operating system's words.
[[nodiscard]] Result<void> run_program(const std::string& program, const std::vector<std::string>& arguments);

// A program started and left running.
struct StartedChild {
    unsigned pid = 0;
};

// Starts `program` with `arguments` without waiting for it; a thread of its own reaps it when
// it ends, so that no zombie is left behind. `elevated` is whether this process already holds
// the rights the program needs; on Windows the program is otherwise started through the
// elevation prompt (elevation_arguments), here it is always started directly.
[[nodiscard]] tl::expected<StartedChild, std::error_code> run_elevated(bool elevated, const std::filesystem::path& program,
                                                                       const std::vector<std::string>& arguments);

// The three arguments of `powershell` that start `program` through the elevation prompt:
// "-NoProfile", "-Command" and the Start-Process line. An argument that is empty or holds a
// space stands in double quotes (nothing inside is escaped); single quotes in the path and the
// arguments are doubled for PowerShell's single-quoted strings.
[[nodiscard]] std::vector<std::string> elevation_arguments(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments);

// Whether the process is gone, asking until `limit` has passed (a zero limit asks once).
// Only "no such process" is gone: a process of another user, which may not be signalled, is
// alive. A question that cannot be asked at all counts as gone.
[[nodiscard]] bool wait_process_gone(unsigned pid, std::chrono::milliseconds limit);

// How a program run with its output into a file ended: its exit code, or the signal that
// ended it.
struct ProgramEnd {
    bool signalled = false;
    int code = 0;  // the exit code, or the signal's number
};
// Runs `program` with `arguments` to its end, its standard input empty and both its outputs
// appended to the open file `out`, with `name`=`value` and NO_COLOR=1 added to this process's environment.
// Only a failure to start it is an error.
[[nodiscard]] tl::expected<ProgramEnd, std::error_code> run_into_file(const std::string& program,
                                                                      const std::vector<std::string>& arguments,
                                                                      int out, const std::string& name,
                                                                      const std::string& value);

// Whether this process may register services and timers: on Linux, whether it runs as root.
[[nodiscard]] bool may_manage_services();

}  // namespace ostrel::platform
