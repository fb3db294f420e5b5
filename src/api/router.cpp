#include "api/router.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/operations.h"
#include "text/unicode.h"

namespace ostrel::api {

namespace {

struct Route {
    std::string_view method;
    std::string_view path;
    Operation operation;
};

// Every route, in the order they are registered.
constexpr std::array<Route, 40> kRoutes{{
    {"GET", "/v1/ping", ping},
    {"GET", "/v1/health", health},
    {"GET", "/v1/whoami", whoami},
    {"GET", "/v1/account/key", get_account_key},
    {"POST", "/v1/account/key", record_account_key},
    {"POST", "/v1/account/key/wrapped", record_wrapped_key},
    {"GET", "/v1/account/mail", get_account_mail},
    {"POST", "/v1/account/mail", post_account_mail},
    {"POST", "/v1/enroll", enroll},
    {"GET", "/v1/devices", list_computers},
    {"DELETE", "/v1/devices/self", sign_out_self},
    {"GET", "/v1/devices/self/mail", get_device_mail},
    {"POST", "/v1/devices/self/mail", post_device_mail},
    {"GET", "/v1/devices/self/update", get_wanted_update},
    {"POST", "/v1/devices/self/update", report_update},
    {"POST", "/v1/devices/self/update/ask", ask_for_update},
    {"POST", "/v1/chunks/missing", post_missing_chunks},
    {"GET", "/v1/chunks/:hash", get_chunk},
    {"POST", "/v1/packs", upload_pack},
    {"GET", "/v1/sets", list_archives},
    {"POST", "/v1/support", open_support},
    {"DELETE", "/v1/support", close_support},
    {"GET", "/v1/support/devices", support_computers},
    {"GET", "/v1/support/devices/:device/sets", support_archives},
    {"POST", "/v1/support/requests", leave_request},
    {"GET", "/v1/requests", list_requests},
    {"GET", "/v1/requests/sent", list_sent_requests},
    {"POST", "/v1/requests/:id", report_request},
    {"DELETE", "/v1/requests/:id", withdraw_request},
    {"GET", "/v1/sets/:set/owner", archive_owner},
    {"GET", "/v1/sets/:set/snapshots", get_set_runs},
    {"POST", "/v1/sets/:set/snapshots", post_run},
    {"GET", "/v1/sets/:set/snapshots/:stamp", get_run},
    {"GET", "/v1/releases", list_releases},
    {"GET", "/v1/releases/:file", get_release_file},
    {"GET", "/v1/provision/accounts", provision_list},
    {"POST", "/v1/provision/accounts", provision_create},
    {"GET", "/v1/provision/accounts/:who", provision_get},
    {"PATCH", "/v1/provision/accounts/:who", provision_change},
    {"DELETE", "/v1/provision/accounts/:who", provision_remove},
}};

// The segments after the leading "/"; "/a//b/" gives a, "", b, "".
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// How well a route's path matches: none, or a rank where a literal segment beats a parameter
// at the first place they differ (so "/v1/chunks/missing" is never taken as a chunk hash).
std::optional<std::string> match_rank(std::string_view pattern, const std::vector<std::string_view>& got) {
    auto want = segments(pattern);
    if (want.size() != got.size()) return std::nullopt;
    std::string rank;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].starts_with(':')) {
            if (got[i].empty()) return std::nullopt;
            rank += '1';
        } else {
            if (want[i] != got[i]) return std::nullopt;
            rank += '0';
        }
    }
    return rank;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path segment with its %XX escapes decoded; none when the bytes are not UTF-8.
std::optional<std::string> decode_segment(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// The state is held by the request itself, so that it outlives the request whatever holds the router.
http::Task<http::Response> route(http::Request& req, std::shared_ptr<ServeState> state) {
    auto got = segments(req.path());
    std::optional<std::string> best_rank;
    std::string_view best_path;
    for (const auto& r : kRoutes) {
        auto rank = match_rank(r.path, got);
        if (rank && (!best_rank || *rank < *best_rank)) {
            best_rank = std::move(rank);
            best_path = r.path;
        }
    }
    if (!best_rank) co_return http::Response::empty(404);

    const Route* chosen = nullptr;
    std::string allow;
    for (const auto& r : kRoutes) {
        if (r.path != best_path) continue;
        if (r.method == req.method) chosen = &r;
        if (!allow.empty()) allow += ",";
        allow += r.method;
        // A GET is answered to HEAD as well.
        if (r.method == "GET") allow += ",HEAD";
    }
    if (!chosen) {
        auto answer = http::Response::empty(405);
        answer.headers.emplace_back("allow", std::move(allow));
        co_return answer;
    }

    Call call{req, *state, state, {}};
    auto want = segments(chosen->path);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!want[i].starts_with(':')) continue;
        auto value = decode_segment(got[i]);
        if (!value)
            co_return http::Response::text(
                400, fmt::format("Invalid URL: Cannot parse `{}` to a `String`", std::string(got[i])));
        call.params.emplace_back(want[i].substr(1), std::move(*value));
    }
    // Every operation but ping reads the registry, the credentials or the account's files, so
    // it runs on the blocking pool; ping stays on the io thread, where it measures the store.
    if (chosen->operation != &ping) co_await http::leave_io_thread();
    co_return co_await chosen->operation(call);
}

}  // namespace

http::Handler api_router(std::shared_ptr<ServeState> state) {
    http::Handler inner = [state = std::move(state)](http::Request& req) { return route(req, state); };
    // Innermost first: the maintenance answer, then the stopping answer, then the header.
    inner = http::wrap(maintenance_answer, std::move(inner));
    inner = http::wrap(stopping_answer, std::move(inner));
    inner = http::wrap(server_header, std::move(inner));
    return inner;
}

namespace {

http::Task<http::Response> away_answer(http::Request& req, std::uint64_t since, std::uint32_t newer_format) {
    if (req.path() == "/v1/ping") co_return http::Response::text(200, "ostrel-store");
    co_return api_error_response(root_away(since, newer_format));
}

}  // namespace

http::Handler away_router(std::uint64_t away_since, std::uint32_t newer_format) {
    http::Handler inner = [away_since, newer_format](http::Request& req) {
        return away_answer(req, away_since, newer_format);
    };
    inner = http::wrap(stopping_answer, std::move(inner));
    inner = http::wrap(server_header, std::move(inner));
    return inner;
}

http::Response not_done_yet() {
    return api_error_response(ApiError::of(501, "this store does not do that yet"));
}

}  // namespace ostrel::api
