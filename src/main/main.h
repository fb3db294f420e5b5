#pragma once
// The program's entry: parse, then run the command chosen (the serve run when none is), each
// taking first only what it needs: the settings, with the process-wide values set from them,
// and then logging.

#include <string>

#include "base/error.h"
#include "config/effective.h"
#include "main/command_line.h"

namespace ostrel {

// The about object: one line of JSON, members in name order.
[[nodiscard]] std::string about_json();

// What the command line overrides among the settings: the global options, and the options of
// `collect`, `report` and `summarize`.
[[nodiscard]] config::SettingOverrides overrides_of(const cmd::Options& options);

// `main`'s steps after the parse. Ends with success or an error; the two outcomes with their
// own statuses end the process themselves.
[[nodiscard]] Result<void> run_main(const cmd::Options& options);

// The process entry: parses the arguments, runs `main`, prints an error report and answers
// the exit status.
[[nodiscard]] int process_entry(int argc, char** argv);

// "Error: " and the error with its causes, as the process entry prints it.
[[nodiscard]] std::string error_report(const Error& e);

}  // namespace ostrel
