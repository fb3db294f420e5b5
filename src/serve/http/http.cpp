/*
 * Holds what requests and answers share under both protocols: header lists searched without regard
 * to case, targets split into path and query, body reads, answer factories, and the fixed text of
 * dates and reason phrases. Both body reads of a request go through one coroutine, which turns the
 * source's completion callback into a value to await. wrap() binds a layer to the rest of the
 * chain, so nested calls build the chain from the inside out. The current executor is a pointer
 * kept for each thread, null until set there.
 */
#include "serve/http/http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

namespace ostrel::http {

namespace {
bool same_name(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal walks b for as many characters as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for most negative values, which bytes from 0x80 up become
               // where char is signed; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
thread_local Executor* tl_executor = nullptr;
}  // namespace

Executor* current_executor() noexcept { return tl_executor; }
void set_current_executor(Executor* e) noexcept { tl_executor = e; }

// Gives the first match. The view points into h, so a change to the list may invalidate it. A
// header present with an empty value is still a match, unlike nullopt.
std::optional<std::string_view> find_header(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (same_name(k, name)) return std::string_view(v);
    return std::nullopt;
}

void remove_header(Headers& h, std::string_view name) {
    std::erase_if(h, [&](const auto& kv) { return same_name(kv.first, name); });
}

void set_header(Headers& h, std::string_view name, std::string value) {
    // Dropping the old entries first leaves exactly one of that name, at the end of the list.
    // `name` must not view an entry of h, since it is copied only afterwards.
    remove_header(h, name);
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    h.emplace_back(std::move(lower), std::move(value));
}

std::string_view Request::path() const {
    std::string_view t = target;
    // A request may name its target in absolute form ("http://host/v1/ping"), which an
    // HTTP/1.1 server must take; its path is what follows the authority.
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (t.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), t.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            t.remove_prefix(scheme.size());
            auto slash = t.find_first_of("/?#");
            t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
            break;
        }
    }
    auto q = t.find_first_of("?#");
    if (q != std::string_view::npos) t = t.substr(0, q);
    return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    if (q == std::string_view::npos) return {};
    // Only the first question mark splits: "/v1/list?a=b?c#d" gives "a=b?c".
    t = t.substr(q + 1);
    auto hash = t.find('#');
    return hash == std::string_view::npos ? t : t.substr(0, hash);
}

namespace {

// The body, whole or its next piece; an empty text when there is none. Read on the pool, it
// goes on on the pool.
Task<BodyResult> read_from(std::shared_ptr<BodySource> source, std::uint64_t limit, bool piece) {
    if (!source) co_return std::string{};
    Callback<BodyResult> reading(
        [source, limit, piece](std::function<void(BodyResult)> done) {
            if (piece)
                source->read_some(limit, std::move(done));
            else
                source->read_all(limit, std::move(done));
        },
        ResumeOn::Awaiter);
    co_return co_await reading;
}

}  // namespace

// The source and the limit are copied into the coroutine at the call, so a change to body_limit
// must come before it to count.
Task<BodyResult> Request::read_body() { return read_from(body, body_limit, false); }
Task<BodyResult> Request::read_body_piece() { return read_from(body, body_limit, true); }

void BodySource::read_some(std::uint64_t limit, std::function<void(BodyResult)> done) {
    // The flag is set before the read starts, so read_all is begun at most once from here; later
    // calls get the empty text that marks the end, before they return.
    if (std::exchange(whole_given_, true)) {
        done(std::string{});
        return;
    }
    read_all(limit, std::move(done));
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Handler wrap(Layer layer, Handler next) {
    // The layer gets `next` by reference into this closure, so the handler must outlive the task
    // it returned. wrap(a, wrap(b, h)) enters a first.
    return [layer = std::move(layer), next = std::move(next)](Request& req) { return layer(req, next); };
}

std::string http_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[40];
    // tm counts months from 0 and years from 1900: tm_mon 10 and tm_year 94 print as Nov 1994.
    // With a four-digit year the text is 29 characters, which fit in `out` with the closing null.
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        default: return "";
    }
}

}  // namespace ostrel::http
