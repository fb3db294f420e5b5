#pragma once
// The headers every answer of the settings page carries against being framed, sniffed or
// followed by its referrer, and the content security policy of a page: its own script and
// style, and the web font's style sheet and fonts. What the pages write inline (the head's
// script and style sheet, a page's script, an onsubmit= handler, a style attribute) is
// allowed by the SHA-256 of its exact text, taken from the pages' own fixed texts (the page
// head and the scripts under resources, and the texts written through text::inline_*), never
// from the answer: whatever else reached a page does not run, should the escaping fail.

#include <string>
#include <string_view>

#include "serve/http/http.h"

namespace ostrel::admin {

// The Content-Security-Policy of every HTML page, with the pages' own texts noted so far.
[[nodiscard]] std::string content_security_policy();

// Sets the headers on an answer of the settings page (the policy on an HTML one).
void set_page_policy(http::Response& answer);

}  // namespace ostrel::admin
