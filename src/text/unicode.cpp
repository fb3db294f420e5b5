/*
 * Decodes UTF-8 and answers questions about its characters. The loops over a text go through
 * next_code_point, which moves the caller's index by at least one byte each time, so they end even
 * on bad bytes; only ascii_lower works on the bytes directly. The slices returned by trim and
 * first_chars point into the caller's text and live no longer than it does.
 */
#include "text/unicode.h"

namespace ostrel::text {

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The index must be below text.size(). E2 82 AC gives 2, then 0x82, then 0x20AC. A byte that
// starts no valid sequence gives U+FFFD and moves the index by one, so the bytes after it are read
// afresh.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 could begin only overlong forms, and F5 and above only values past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    if (len == 0 || i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms the first byte does not show: E0 80 80 would decode to 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

std::string_view trim(std::string_view text) {
    // From the front: skip white code points.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(next_code_point(text, next))) break;
        start = next;
    }
    // From the back: walk forward once, remembering where the last non-white character ends.
    std::size_t end = start;
    std::size_t i = start;
    while (i < text.size()) {
        char32_t cp = next_code_point(text, i);
        // White space inside the text does not end the walk: for " a b ", end is 2 after the a and
        // 4 after the b.
        if (!is_white_space(cp)) end = i;
    }
    return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (is_white_space(next_code_point(text, i))) return true;
    }
    return false;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) (void)next_code_point(text, i);
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) (void)next_code_point(text, i);
    return text.substr(0, i);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Every byte of a multi-byte character is 0x80 or above, so none is taken for a letter.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t cp = next_code_point(text, i);
        // U+FFFD itself is three bytes; a one-byte advance means the byte was invalid.
        if (cp == 0xFFFD && i == at + 1) return false;
    }
    return true;
}


}  // namespace ostrel::text
