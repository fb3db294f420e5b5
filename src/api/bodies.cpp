/*
 * Decides whether a Content-Type header names JSON and builds the plain-text refusals for bodies
 * that can't be used. The header is split at its first semicolon: the parameters after it are
 * checked for form, then the media type before it is lowercased and compared. read_json_body runs
 * that check before it reads the body, while read_raw_body reads without looking at the type.
 */
#include "api/bodies.h"

#include <cctype>

#include <fmt/format.h>

#include "text/unicode.h"

namespace ostrel::api {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A media type's token: at least one of the characters RFC 9110 allows in one.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    // Taken as unsigned char because std::isalnum is undefined for negative values, which a plain
    // char above 0x7f can be.
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// A quoted-string of RFC 9110 that makes up the whole of `s`.
bool is_quoted_string(std::string_view s) {
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    s = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') return false;
        // A backslash takes the next character with it. If none is left, it had escaped the
        // closing quote, as in "a\", and the string never ended.
        if (s[i] == '\\' && ++i == s.size()) return false;
    }
    return true;
}

// The parameters after a media type's subtype: each, between semicolons, empty or a
// name=value with a token name and a token or quoted-string value.
bool are_parameters(std::string_view s) {
    // Each pass eats one semicolon and the text up to the next one outside quotes. In `;
    // charset=utf-8; q="a;b"` the passes see `charset=utf-8` and `q="a;b"`, since the semicolon
    // between the quotes doesn't split.
    while (!s.empty()) {
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        std::size_t end = 0;
        bool quoted = false;
        for (; end < s.size(); ++end) {
            if (s[end] == '"') quoted = !quoted;
            else if (quoted && s[end] == '\\') ++end;
            else if (!quoted && s[end] == ';') break;
        }
        // A backslash as the last character inside an open quote moves end one past the size, and
        // remove_prefix must not go beyond the view.
        if (end > s.size()) end = s.size();
        std::string_view param = strip(s.substr(0, end));
        s.remove_prefix(end);
        if (param.empty()) continue;
        auto eq = param.find('=');
        // Blanks were stripped only around the whole parameter, so `charset = utf-8` fails here:
        // the name still ends in a space, which no token may hold.
        if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
        std::string_view value = param.substr(eq + 1);
        if (!is_token(value) && !is_quoted_string(value)) return false;
    }
    return true;
}
}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string_view v = *content_type;
    // Only what a header value may hold: visible ASCII, blanks and tabs.
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    auto semi = v.find(';');
    // The view starts at the semicolon itself, which are_parameters expects first. A bare trailing
    // semicolon passes as an empty parameter.
    if (semi != std::string_view::npos && !are_parameters(v.substr(semi))) return false;
    std::string essence = text::ascii_lower(strip(v.substr(0, semi)));
    auto slash = essence.find('/');
    if (slash == std::string::npos) return false;
    std::string_view type = std::string_view(essence).substr(0, slash);
    std::string_view subtype = std::string_view(essence).substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    // `Application/Problem+JSON` passes, being lowercased above, while `text/json` does not.
    return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

http::Response not_json_answer() {
    return http::Response::text(415, "Expected request with `Content-Type: application/json`");
}

http::Response body_failure_answer(http::BodyFailure failure) {
    if (failure == http::BodyFailure::TooLarge)
        return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
    return http::Response::text(400, "Failed to buffer the request body: the connection ended before the whole body came");
}

http::Response json_failure_answer(const json::ReadError& e) {
    if (e.kind == json::ErrorClass::Data)
        return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.text());
    return http::Response::text(400, "Failed to parse the request body as JSON: " + e.text());
}

http::Task<tl::expected<std::string, http::Response>> read_raw_body(http::Request& req) {
    auto bytes = co_await req.read_body();
    if (!bytes) co_return tl::unexpected(body_failure_answer(bytes.error()));
    co_return std::move(*bytes);
}

}  // namespace ostrel::api
