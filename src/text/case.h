#pragma once
#include <string>
#include <string_view>

namespace ostrel::text {

// The text with full Unicode lower-casing (root locale). Bytes that are not valid UTF-8 are
// kept as they are.
[[nodiscard]] std::string lower(std::string_view text);

// Whether Unicode counts the code point as alphabetic (the Alphabetic property: every
// letter, ASCII ones among them).
[[nodiscard]] bool is_alphabetic(char32_t cp);

}  // namespace ostrel::text
