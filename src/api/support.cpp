// Support access: opened with the account's sign-in, used by one computer to reach the others.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> open_support(Call& call) {
    auto who = require_account(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> close_support(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> support_computers(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> support_archives(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
