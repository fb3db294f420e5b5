#pragma once
// Sessions of the settings page and the guard every page and action but sign-in and setup
// runs first. The guard fails closed: it passes only a live session opened under the admin
// name and password that are set now, so a change of either ends the sessions opened before.

#include <optional>
#include <string>

#include "admin/state.h"
#include "serve/http/http.h"

namespace ostrel::admin {

inline constexpr std::string_view kSessionCookie = "ostrel_store_session";

// The token of the session cookie in the request's first Cookie header, or none.
[[nodiscard]] std::optional<std::string> read_session_cookie(const http::Headers& headers);
// A fresh session under the current admin login.
[[nodiscard]] std::string new_session(AdminState& state, const AdminLogin& login);
void forget_session(AdminState& state, const http::Headers& headers);
// After the admin name or password changed from the page: every other session ends and the
// one that made the change goes on under the new login.
void keep_only_session(AdminState& state, const http::Headers& headers);
// None when the request may go on; else the 303 to /login (a password is set) or /setup.
[[nodiscard]] std::optional<http::Response> require_session(AdminState& state, const http::Headers& headers);

[[nodiscard]] http::Response session_cookie_redirect(const std::string& token, std::string location);
[[nodiscard]] http::Response sign_out_redirect();

}  // namespace ostrel::admin
