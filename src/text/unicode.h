#pragma once
#include "base/utf8.h"
// Small Unicode helpers over UTF-8 text: white space (the Unicode White_Space property),
// trimming, and counting characters. Bytes that are not valid UTF-8 count as characters of
// their own that are never white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::text {

// Whether a code point has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t cp);

// The text without leading and trailing white space.
[[nodiscard]] std::string_view trim(std::string_view text);

// Whether the text is empty or holds only white space.
[[nodiscard]] bool is_blank(std::string_view text);

// Whether any character of the text is white space.
[[nodiscard]] bool has_white_space(std::string_view text);

// Whether the text holds a control character: U+0000 to U+001F, or U+007F to U+009F.
[[nodiscard]] bool has_control_character(std::string_view text);

// The number of characters (Unicode scalar values) in the text.
[[nodiscard]] std::size_t char_count(std::string_view text);

// The text cut to its first `n` characters (as char_count counts them).
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n);

// The text with its ASCII letters in lower case; every other byte as it is.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Reads the code point starting at `text[i]` and moves `i` past it. A byte that does not
// start a valid sequence is answered as itself (a value of 0x80 to 0xFF) and skipped alone.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& i);

// Whether the bytes are valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
using ostrel::valid_utf8;

}  // namespace ostrel::text
