#pragma once
#include <string>
#include <string_view>

namespace ostrel {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string_view text);

}  // namespace ostrel
