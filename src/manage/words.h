#pragma once
// Small pieces of wording the accounts commands share.

#include <cstdint>
#include <string>
#include <string_view>

#include "text/unicode.h"

namespace ostrel::manage {

// "s" unless the number is exactly 1.
[[nodiscard]] inline std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The text padded with spaces on the right to `width` characters (not bytes); a longer text is
// not cut.
[[nodiscard]] inline std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t chars = text::char_count(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace ostrel::manage
