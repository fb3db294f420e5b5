/*
 * Makes quoted and escaped copies of texts: quote works byte by byte and escapes only ASCII, while
 * escape_controls first tests the text, then runs quote and a second pass for the C1 controls that
 * quote copies through.
 */
#include "text/quote.h"

#include <cstdio>

#include "text/unicode.h"

namespace ostrel::text {

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string escape_controls(std::string_view text) {
    if (!has_control_character(text)) return std::string(text);
    std::string quoted = quote(text);
    std::string out;
    out.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        auto c = static_cast<unsigned char>(quoted[i]);
        auto next = i + 1 < quoted.size() ? static_cast<unsigned char>(quoted[i + 1]) : 0;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080 to U+009F in UTF-8
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", next);
            out += buf;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace ostrel::text
