#pragma once
// The settings page and its actions, and the Notifications page with its choices, its test
// and the editing of the mail wordings.

#include "admin/forms.h"
#include "admin/state.h"
#include "serve/http/http.h"

namespace ostrel::admin {

// The settings page, or the guard's redirect; `unattended` is what the service look found.
[[nodiscard]] http::Response render_settings_page(AdminState& state, const SettingsQuery& query,
                                                  const http::Request& req,
                                                  const std::optional<UnattendedShown>& unattended = std::nullopt);
// The "Running unattended" section: its heading, the one-shot note of a service job, and
// what the service look found, with the install and removal forms it offers.
[[nodiscard]] std::string render_unattended_section(AdminState& state, const std::optional<UnattendedShown>& shown);

http::Task<http::Response> admin_settings_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_save_settings(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_restart(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_make_certificate(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_test_mail(AdminStatePtr st, http::Request& req);

http::Task<http::Response> admin_notifications_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_save_notifications(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_test_notification(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_save_wording(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_reset_wording(AdminStatePtr st, http::Request& req);

}  // namespace ostrel::admin
