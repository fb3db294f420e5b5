// The account's computers, and a computer signing itself out at its own keyboard.
#include <fmt/format.h>

#include "api/operations.h"
#include "base/log.h"
#include "notify/notifier.h"
#include "serve/state.h"
#include "text/quote.h"

namespace ostrel::api {

// Needs the credential a person types: a computer's own is refused with 403 by require_account.
// The account that check returns is the one listed, so a caller cannot ask for another's
// computers.
http::Task<http::Response> list_computers(Call& call) {
    auto who = require_account(call.request.headers, call.state, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto rows = call.state.registry->account_devices(*who);
    if (!rows) co_return api_error_response(store_error_status(std::move(rows.error())));
    co_return http::Response::json(200, write_device_rows(*rows));
}

http::Task<http::Response> sign_out_self(Call& call) {
    // The true applies the version floor, so a computer older than the store serves gets 426 here
    // and stays signed in.
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    // Whether a grant was live, or the registry refused, the sign-out goes on.
    (void)call.state.registry->end_support(who->device_id, "the computer signed out");
    auto out = call.state.registry->revoke_device(who->account, who->device_id, "itself");
    if (!out) co_return api_error_response(store_error_status(std::move(out.error())));
    // Any other outcome gets the same 204 at the end, but leaves no log line and sends no notice.
    if (out->kind == SignOutOutcome::Kind::SignedOut) {
        const std::string& label = out->row.label;
        log_target("ostrel_store::api")->info("{}: {} ({}) signed itself out; its archives wait for a replacement", who->account,
                                text::escape_controls(label), who->device_id);
        // An account with no name to show is called by its folder, so the notice has something to
        // say in either case.
        std::string name = call.state.accounts->account_name(who->account).value_or(who->account);
        notify::notify(notify::NotifyEvent::computer_signed_out, fmt::format("{} ({})", label, name),
                       fmt::format("{} signed out of {} at its own keyboard.  Its archives wait for a replacement.",
                                   label, name));
    }
    co_return http::Response::empty(204);
}

}  // namespace ostrel::api
