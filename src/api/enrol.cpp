// Enrolment of a computer under an account's sign-in.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> enroll(Call& call) {
    auto body = co_await read_json_body<EnrollRequest>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_account(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
