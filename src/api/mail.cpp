// Mail wishes of the account and of each computer.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> get_account_mail(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> post_account_mail(Call& call) {
    auto body = co_await read_json_body<AccountMailBody>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> get_device_mail(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> post_device_mail(Call& call) {
    auto body = co_await read_json_body<DeviceMailBody>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
