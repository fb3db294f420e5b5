#pragma once
// Post-redirect-get: every action answers 303 to the page that shows its outcome, in the
// query (ok= or error=) or as a one-shot note kept in the state.

#include <string>
#include <string_view>

#include "admin/state.h"
#include "serve/http/http.h"

namespace ostrel::admin {

// A 303 with that Location and an empty body.
[[nodiscard]] http::Response see_other(std::string location);

struct Outcome {
    bool done;
    std::string message;
};

[[nodiscard]] http::Response redirect_setup_error(std::string_view message);
[[nodiscard]] http::Response redirect_login_error(std::string_view message);
[[nodiscard]] http::Response redirect_settings(std::string_view message, bool done);
[[nodiscard]] http::Response redirect_settings_unattended();
[[nodiscard]] http::Response redirect_updates(const Outcome& outcome);
[[nodiscard]] http::Response redirect_computers(const Outcome& outcome);
[[nodiscard]] http::Response redirect_accounts_ok(std::string_view message);
[[nodiscard]] http::Response redirect_accounts_error(std::string_view message);
[[nodiscard]] http::Response redirect_account(std::string_view id, bool done, std::string_view message);
[[nodiscard]] http::Response redirect_move_with_note(AdminState& state, std::string message);
[[nodiscard]] http::Response redirect_maintenance_with_note(AdminState& state, std::string message);

}  // namespace ostrel::admin
