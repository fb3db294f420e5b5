// The account's computers, and a computer signing itself out.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> list_computers(Call& call) {
    auto who = require_account(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> sign_out_self(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
