// Client releases offered to computers, and their files.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> list_releases(Call& call) {
    auto who = require_computer(call.request.headers, call.state, false);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> get_release_file(Call& call) {
    auto who = require_computer(call.request.headers, call.state, false);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
