#pragma once
// The headers every answer of the settings page carries against being framed, sniffed or
// followed by its referrer, and the content security policy of a page: its own script and
// style only. What the page writes inline (a script, a style, an onclick= handler) is allowed
// by the SHA-256 of its exact text, so nothing a request or a file put into the page can run.

#include <string>
#include <string_view>

#include "serve/http/http.h"

namespace ostrel::admin {

// The Content-Security-Policy for this page's HTML.
[[nodiscard]] std::string content_security_policy(std::string_view html);

// Sets the headers on an answer of the settings page (the policy on an HTML one).
void set_page_policy(http::Response& answer);

}  // namespace ostrel::admin
