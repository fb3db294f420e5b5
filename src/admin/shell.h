#pragma once
// The frame of every settings page: the fixed head (style sheet, theme switch, top bar), the
// "Signed in as" line, the heading, the navigation and the fixed tail.

#include <string>
#include <string_view>

#include "admin/state.h"
#include "config/effective.h"
#include "serve/http/http.h"

namespace ostrel::admin {

[[nodiscard]] std::string_view page_head();
inline constexpr std::string_view kPageTail = "</main></body></html>\n";

// "<h1>...</h1>\n": the escaped store name and the word (written as given), or "Ostrel Store".
[[nodiscard]] std::string page_heading(const config::EffectiveSettings& settings, std::string_view word);
// The seven navigation pills, the one whose key matches marked as here.
[[nodiscard]] std::string render_nav(std::string_view key);
// The "Signed in as" line with the sign-out form.
[[nodiscard]] std::string who_line(const AdminState& state);
// A signed-in page: head, who line, heading, navigation, body, tail.
[[nodiscard]] std::string page_text(const AdminState& state, std::string_view word, std::string_view nav_key,
                                    std::string_view body);
[[nodiscard]] http::Response html_page(std::string text, int status = 200);
// The Notifications page's frame.
[[nodiscard]] http::Response wrap_page(const AdminState& state, std::string_view body);

// A table cell for a stored time: how long ago (or its date), the full time in the title.
[[nodiscard]] std::string time_cell(std::string_view stored, bool date);
// The ASCII letters and digits, lower case raised; everything else dropped.
[[nodiscard]] std::string setup_code_letters(std::string_view text);

}  // namespace ostrel::admin
