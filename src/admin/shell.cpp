/*
 * Builds the HTML frame that the settings pages share, plus small text helpers. page_text joins
 * head, who line, heading, navigation, body and tail in that order, and html_page turns the
 * finished text into a response. The sign-in and set-up pages use the head and tail directly,
 * since nobody is signed in there yet.
 */
#include "admin/shell.h"

#include <array>
#include <utility>

#include "base/clock.h"
#include "text/html.h"
#include "time_words/time_words.h"

namespace ostrel::resources {
std::string_view admin_head();
}

namespace ostrel::admin {

using text::escape_html;

std::string_view page_head() { return resources::admin_head(); }

// The word brings its own leading space: " settings" gives "Ostrel Store settings" when no name is
// set.
std::string page_heading(const config::EffectiveSettings& settings, std::string_view word) {
    if (settings.serve.name)
        return "<h1>" + escape_html(*settings.serve.name) + std::string(word) +
               " <span class=\"help\">Ostrel Store</span></h1>\n";
    return "<h1>Ostrel Store" + std::string(word) + "</h1>\n";
}

std::string render_nav(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntries{{
        {"Dashboard", "/"},
        {"Settings", "/settings"},
        {"Accounts", "/accounts"},
        {"Computers", "/computers"},
        {"Updates", "/updates"},
        {"Maintenance", "/maintenance"},
        {"Notifications", "/notifications"},
    }};
    std::string out = "<p class=\"nav\">";
    bool first = true;
    for (const auto& [label, path] : kEntries) {
        if (!first) out += ' ';
        first = false;
        std::string entry_key;
        // A label's key is the label in ASCII lower case, so "settings" marks "Settings"; a key
        // that fits no label leaves every entry a link.
        for (char c : label) entry_key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (entry_key == key)
            out += "<span class=\"here\">" + std::string(label) + "</span>";
        else
            out += "<a href=\"" + std::string(path) + "\">" + std::string(label) + "</a>";
    }
    out += "</p>\n";
    return out;
}

std::string who_line(const AdminState& state) {
    return "<div class=\"who\">Signed in as <b>" + escape_html(read_admin_login(state).name) +
           "</b> <form method=\"post\" action=\"/logout\" class=\"inline\"><button type=\"submit\" "
           "class=\"link\">Sign out</button></form></div>\n";
}

// The body goes in as HTML, unescaped, so whoever builds it must already have escaped any outside
// text.
std::string page_text(const AdminState& state, std::string_view word, std::string_view nav_key,
                      std::string_view body) {
    std::string out(page_head());
    out += who_line(state);
    out += page_heading(state.settings, word);
    out += render_nav(nav_key);
    out += body;
    out += kPageTail;
    return out;
}

http::Response html_page(std::string text, int status) {
    return http::Response::text(status, std::move(text), "text/html; charset=utf-8");
}

http::Response wrap_page(const AdminState& state, std::string_view body) {
    return html_page(page_text(state, " notifications", "notifications", body));
}

std::string time_cell(std::string_view stored, bool date) {
    auto t = time_words::parse_stored_time(stored);
    // Text that does not parse as a time is shown as it stands, escaped and without a title.
    if (!t) return escape_html(stored);
    std::string shown;
    if (date) {
        shown = time_words::local_clock(*t).date;
    } else {
        std::int64_t now = SystemClock::instance().seconds_since_1970();
        auto when = static_cast<std::int64_t>(*t);
        // A stored time ahead of the clock counts as 0 seconds ago; cast to unsigned, a negative
        // difference would become a huge age.
        shown = time_words::ago_words(now > when ? static_cast<std::uint64_t>(now - when) : 0);
    }
    return "<span title=\"" + escape_html(time_words::stamp_with_ago(stored)) + "\">" + escape_html(shown) + "</span>";
}

// "abcd-2345" becomes "ABCD2345", which lets setup_code_matches ignore case, dashes and spaces.
std::string setup_code_letters(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 32);
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

}  // namespace ostrel::admin
