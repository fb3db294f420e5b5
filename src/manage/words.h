#pragma once
// Small pieces of wording the accounts commands share.

#include <cstdint>
#include <string>
#include <string_view>

#include "text/plural.h"
#include "text/unicode.h"

namespace ostrel::manage {

using text::plural;

// The text padded with spaces on the right to `width` characters (not bytes); a longer text is
// not cut.
[[nodiscard]] inline std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t chars = text::char_count(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace ostrel::manage
