#pragma once
// The settings page: its state, its router, its sign-in and its forms.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/session.h"
#include "admin/shell.h"
#include "admin/state.h"
#include "base/error.h"
#include "serve/http/http.h"

namespace ostrel::serve {
class SettingsPage;
}

namespace ostrel::text {
struct SocketAddr;
}

namespace ostrel::admin {

// The settings page as the serve run is handed it, served on `address`.
[[nodiscard]] std::shared_ptr<serve::SettingsPage> settings_page_piece(AdminStatePtr state, text::SocketAddr address);

// Every path of the site bound to its handler, behind the site's own layers: the Host and
// Origin checks, no caching of any answer, and the page shown while a data move closes the
// store. A path it does not know is 404, a method it does not bind 405, both empty.
[[nodiscard]] http::Handler admin_router(AdminStatePtr state);

// Whether the request names this site by a loopback address or localhost, with any port, and
// (for a POST) came from one of its own pages; else the 403 to give.
[[nodiscard]] std::optional<http::Response> check_site_request(const http::Request& req);

[[nodiscard]] bool check_admin_password(const std::string& hash, const std::string& password);
[[nodiscard]] bool setup_code_matches(std::string_view typed, std::string_view stored);
[[nodiscard]] Worded<void> save_admin_login(const fs::path& settings_file, std::string_view name,
                                          std::string_view hash);

http::Task<http::Response> admin_login_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_sign_in(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_sign_out(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_setup_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_set_up(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_dashboard_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_dashboard_body(AdminStatePtr st, http::Request& req);

}  // namespace ostrel::admin
