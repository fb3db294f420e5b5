// Restore requests between the computers of an account.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> leave_request(Call& call) {
    auto body = co_await read_json_body<LeaveRequest>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> list_requests(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> list_sent_requests(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> report_request(Call& call) {
    auto body = co_await read_json_body<RequestReport>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> withdraw_request(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
