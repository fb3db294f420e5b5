// Pack uploads. The body is read only after the computer check, the pack rate and the uploads permit.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> upload_pack(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
