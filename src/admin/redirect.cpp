/*
 * Turns the outcome of an action into a 303 redirect, which makes the browser fetch the result
 * page with GET, so reloading it does not send the form again. Most outcomes travel in the query
 * as ok= or error=, encoded so that they stay one value. The two maintenance pages get theirs
 * through a note in the shared AdminState instead, written under its own lock before the redirect
 * is made.
 */
#include "admin/redirect.h"

#include "text/html.h"

namespace ostrel::admin {

using text::encode_for_query;

// The location is used as given, so callers encode whatever they put in its query.
http::Response see_other(std::string location) {
    http::Response r = http::Response::empty(303);
    r.headers.emplace_back("location", std::move(location));
    return r;
}

namespace {
std::string key_of(bool done) { return done ? "ok" : "error"; }
}  // namespace

http::Response redirect_setup_error(std::string_view message) {
    return see_other("/setup?error=" + encode_for_query(message));
}
http::Response redirect_login_error(std::string_view message) {
    return see_other("/login?error=" + encode_for_query(message));
}
http::Response redirect_settings(std::string_view message, bool done) {
    return see_other("/settings?" + key_of(done) + "=" + encode_for_query(message));
}
http::Response redirect_settings_unattended() { return see_other("/settings#unattended"); }
http::Response redirect_updates(const Outcome& o) {
    return see_other("/updates?" + key_of(o.done) + "=" + encode_for_query(o.message));
}
http::Response redirect_computers(const Outcome& o) {
    return see_other("/computers?" + key_of(o.done) + "=" + encode_for_query(o.message));
}
http::Response redirect_accounts_ok(std::string_view message) {
    return see_other("/accounts?ok=" + encode_for_query(message));
}
http::Response redirect_accounts_error(std::string_view message) {
    return see_other("/accounts?error=" + encode_for_query(message));
}
http::Response redirect_account(std::string_view id, bool done, std::string_view message) {
    return see_other("/account?id=" + encode_for_query(id) + "&" + key_of(done) + "=" + encode_for_query(message));
}
http::Response redirect_move_with_note(AdminState& state, std::string message) {
    {
        // A note not yet shown is replaced by the newer one. The lock is held for the assignment
        // alone.
        std::lock_guard lock(state.move_note_lock);
        state.move_note = std::move(message);
    }
    return see_other("/maintenance/move");
}
http::Response redirect_maintenance_with_note(AdminState& state, std::string message) {
    {
        std::lock_guard lock(state.chore_note_lock);
        state.chore_note = std::move(message);
    }
    return see_other("/maintenance");
}

}  // namespace ostrel::admin
