#pragma once
// The one HTML escape of every page, and the encoding of a text put into a query string.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::text {

// &, <, > and " as entities, in that order; nothing else (a single quote passes).
[[nodiscard]] std::string escape_html(std::string_view text);

// For a text placed inside a JavaScript string literal that sits in an HTML attribute
// (onclick="return confirm('...')"): escaped for the string first (backslash, both quotes,
// line breaks, "<" and ">" as \u escapes), then for HTML.
[[nodiscard]] std::string escape_js_html(std::string_view text);

// For a text placed inside a JavaScript string literal, before the script is escaped for HTML.
[[nodiscard]] std::string escape_js(std::string_view text);

// The pages' own inline scripts and styles. Every script block, event handler and style
// attribute a page writes goes through these, which note its text, so that the page policy
// allows these texts and nothing else that reached a page. Only fixed texts go in: what a
// handler needs from outside stands in a data- attribute of its element, escaped for HTML.
enum class InlineKind { script, handler, style, style_attribute };
// "<script>" + script + "</script>".
[[nodiscard]] std::string inline_script(std::string_view script);
// ` name="handler"`, the handler escaped for HTML (a leading space included).
[[nodiscard]] std::string inline_handler(std::string_view name, std::string_view handler);
// ` style="css"`, escaped for HTML.
[[nodiscard]] std::string inline_style(std::string_view css);
// Notes a text as one of the pages' own (the fixed script and style blocks of the page head).
void note_inline(InlineKind kind, std::string_view text);
// Every text noted of a kind, as the browser reads it; and a count that grows with each new one.
[[nodiscard]] std::vector<std::string> inline_texts(InlineKind kind);
[[nodiscard]] std::uint64_t inline_texts_noted();

// Form encoding for a query: letters, digits and -._~ pass, a space becomes "+", every
// other byte "%XX" in upper-case hexadecimal.
[[nodiscard]] std::string encode_for_query(std::string_view text);

}  // namespace ostrel::text
