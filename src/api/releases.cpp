// The releases a computer is offered, and their files. A file is asked for by its name alone
// and served only when a listing of the releases folder names it, so nothing outside the
// folder is ever read, whatever the request says.
#include <fmt/format.h>

#include "api/operations.h"
#include "base/log.h"
#include "feed/feed.h"
#include "platform/files.h"
#include "serve/state.h"

namespace ostrel::api {

namespace {

constexpr std::string_view kOldestClient = "1.0.19";

bool fit_for_header(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace

http::Task<http::Response> list_releases(Call& call) {
    auto who = require_computer(call.request.headers, call.state, false, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const ServeState& state = call.state;
    auto listed = co_await run_job([&] { return feed::read_releases(state.home, state.activity->clock()); });
    if (!listed) co_return api_error_response(listed.error());
    if (!*listed) co_return api_error_response(ApiError::of(500, listed->error()));
    ReleasesAnswer answer;
    answer.releases = feed::list_client_releases(**listed);
    if (const Release* newest = newest_release_of_kind(answer.releases, ProductKind::client)) answer.newest = *newest;
    answer.clients_may_self_update = call.state.clients_may_self_update;
    answer.oldest_client = std::string(kOldestClient);
    co_return json_answer(answer);
}

http::Task<http::Response> get_release_file(Call& call) {
    auto who = require_computer(call.request.headers, call.state, false, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    std::string name(call.param("file"));
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.front() == '.')
        co_return api_error_response(ApiError::of(400, "a release is named by its file name alone"));
    const ServeState& state = call.state;
    auto listed = co_await run_job([&] { return feed::read_releases(state.home, state.activity->clock()); });
    if (!listed) co_return api_error_response(listed.error());
    if (!*listed) co_return api_error_response(ApiError::of(500, listed->error()));
    const Release* r = release_by_file(**listed, name);
    if (!r) co_return api_error_response(ApiError::of(404, fmt::format("there is no release called {} here", name)));
    // The path is the folder and a name the listing found in it, never the name as asked.
    std::string path = (feed::releases_folder(state.home) / r->file).string();
    auto opened = co_await run_job([&] { return platform::File::open_read(path); });
    if (!opened) co_return api_error_response(opened.error());
    if (!*opened)
        co_return api_error_response(
            ApiError::of(404, fmt::format("{} could not be read: {}", r->file, opened->error().message())));
    log_target("ostrel_store::api")->info("a computer is taking the release {}", r->file);
    http::Response answer = http::Response::empty(200);
    answer.headers.emplace_back("content-type", "application/octet-stream");
    if (fit_for_header(r->sha256)) answer.headers.emplace_back("x-ostrel-sha256", r->sha256);
    if (fit_for_header(r->file))
        answer.headers.emplace_back("content-disposition", fmt::format("attachment; filename=\"{}\"", r->file));
    // The listener sends the file in pieces of at most 4,096 bytes and gives its length.
    answer.file = std::move(path);
    co_return answer;
}

}  // namespace ostrel::api
