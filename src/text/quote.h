#pragma once
#include <string>
#include <string_view>

namespace ostrel::text {

// A text as messages show it: between double quotes, with a backslash before a double quote
// or a backslash, and control characters written as escapes (\n, \t, \r, \0, else \u{7f}).
[[nodiscard]] std::string quote(std::string_view text);

// A value from outside (a label, a name, a path, a header's value) as a log line carries it:
// unchanged when it holds no control character, else quoted as `quote` does with C1 controls
// escaped too, so that no value can start a forged line or steer the operator's terminal.
[[nodiscard]] std::string escape_controls(std::string_view text);

}  // namespace ostrel::text
