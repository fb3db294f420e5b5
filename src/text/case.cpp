/*
 * Lower-cases text by the cheapest route that fits it: plain ASCII skips ICU, valid UTF-8 goes
 * through ICU whole, and broken UTF-8 is taken one code point at a time.
 */
#include "text/case.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "text/unicode.h"

namespace ostrel::text {

std::string lower(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return ascii_lower(text);
    if (!is_valid_utf8(text)) {
        // Lower each valid run; leave stray bytes untouched.
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t start = i;
            // Moves `i` past what it read, so `start` to `i` is the piece to handle.
            char32_t cp = next_code_point(text, i);
            // U+FFFD can mean a decoding failure or a real replacement character in the text; only
            // the latter is spelled EF BF BD. So "A", FF, "B" becomes "a", FF, "b".
            bool stray = cp == 0xFFFD && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD");
            if (stray) {
                out += text.substr(start, i - start);
            } else {
                std::string piece;
                icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + start, static_cast<int32_t>(i - start)))
                    .toLower(icu::Locale::getRoot())
                    .toUTF8String(piece);
                out += piece;
            }
        }
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }

}  // namespace ostrel::text
