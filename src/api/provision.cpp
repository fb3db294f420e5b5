// The provisioning API of a hosting website.
// Until this group's work is done, each route reads its body and runs its guard, then
// answers 501.
#include "api/operations.h"

namespace ostrel::api {

http::Task<http::Response> provision_list(Call& call) {
    auto who = require_provisioning_key(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> provision_create(Call& call) {
    auto body = co_await read_json_body<ProvisionRequest>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_provisioning_key(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> provision_get(Call& call) {
    auto who = require_provisioning_key(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> provision_change(Call& call) {
    auto body = co_await read_json_body<ProvisionChange>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_provisioning_key(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

http::Task<http::Response> provision_remove(Call& call) {
    auto who = require_provisioning_key(call.request.headers, call.state);
    if (!who) co_return api_error_response(who.error());
    co_return not_done_yet();
}

}  // namespace ostrel::api
