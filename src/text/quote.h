#pragma once
#include <string>
#include <string_view>

namespace ostrel::text {

// A text as messages show it: between double quotes, with a backslash before a double quote
// or a backslash, and control characters written as escapes (\n, \t, \r, \0, else \u{7f}).
[[nodiscard]] std::string quote(std::string_view text);

}  // namespace ostrel::text
