#pragma once
// The one HTML escape of every page, and the encoding of a text put into a query string.

#include <string>
#include <string_view>

namespace ostrel::text {

// &, <, > and " as entities, in that order; nothing else (a single quote passes).
[[nodiscard]] std::string escape_html(std::string_view text);

// For a text placed inside a JavaScript string literal that sits in an HTML attribute
// (onclick="return confirm('...')"): escaped for the string first (backslash, both quotes,
// line breaks, "<" and ">" as \u escapes), then for HTML.
[[nodiscard]] std::string escape_js_html(std::string_view text);

// Form encoding for a query: letters, digits and -._~ pass, a space becomes "+", every
// other byte "%XX" in upper-case hexadecimal.
[[nodiscard]] std::string encode_for_query(std::string_view text);

}  // namespace ostrel::text
