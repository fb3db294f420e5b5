// Client updates: the release a computer is asked to take, its reports, its own asks.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> get_wanted_update(Call& call) {
    auto who = require_computer(call.request.headers, call.state, false);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> report_update(Call& call) {
    auto body = co_await read_json_body<UpdateReport>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, false);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> ask_for_update(Call& call) {
    auto body = co_await read_json_body<AskOwnUpdate>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, false);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
