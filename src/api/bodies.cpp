#include "api/bodies.h"

#include <cctype>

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
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}
}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string_view v = *content_type;
    auto semi = v.find(';');
    std::string essence = text::ascii_lower(strip(v.substr(0, semi)));
    auto slash = essence.find('/');
    if (slash == std::string::npos) return false;
    std::string_view type = std::string_view(essence).substr(0, slash);
    std::string_view subtype = std::string_view(essence).substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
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
