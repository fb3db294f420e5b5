#pragma once
// The Accounts, account and Computers pages and their actions: adding, changing and removing
// accounts, signing computers out, removing computers and archives, groups and roll-outs of
// client releases. Every text from outside is escaped where it is shown.

#include <exception>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "admin/state.h"
#include "base/error.h"
#include "records/release.h"
#include "serve/http/http.h"

namespace ostrel::report {
struct AccountOverview;
struct ComputerOverview;
}  // namespace ostrel::report

namespace ostrel::admin {

// ---- Rows of computers, shared by the Accounts and Computers pages.

// "<datalist id="groups">" with the registry's groups, escaped; empty when it cannot be read.
[[nodiscard]] std::string group_datalist(const serve::ServeState& serving);
// Older than the computer's version, and not older than the oldest client this store serves.
[[nodiscard]] bool may_go_back_to(std::string_view computer_version, const Release& release);
[[nodiscard]] std::vector<Release> older_releases_served(const std::vector<Release>& clients,
                                                         std::string_view computer_version);
[[nodiscard]] std::string release_options(const std::vector<Release>& releases);
// The account's computers not folded under another of its computers, in the overview's order.
[[nodiscard]] std::vector<const report::ComputerOverview*> computers_in_order(const report::AccountOverview& account);
// Appends one "<tr>" row to `out` and its hidden forms to `forms`. Never fails.
void render_computer_rows(std::string& out, const serve::ServeState& serving, const report::AccountOverview& account,
                          const report::ComputerOverview& computer, std::string& forms, bool show_account,
                          const std::vector<Release>& clients);

// The account page's Letters section: how the account hears about its backups.
[[nodiscard]] std::string render_account_letters(AdminState& st, const serve::ServeState& serving,
                                                 const report::AccountOverview& account);

// ---- Pages and actions.

http::Task<http::Response> admin_accounts_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_add_account(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_welcome_account(AdminStatePtr st, http::Request& req);
// The welcome letter's outcome, two spaces first so it can follow a sentence. Never fails.
http::Task<std::string> send_welcome_letter(AdminStatePtr st, std::string name);

http::Task<http::Response> admin_account_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_update_account(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_remove_account(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_let_go_account(AdminStatePtr st, http::Request& req);

http::Task<http::Response> admin_save_account_letter(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_send_account_letter(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_send_store_letter(AdminStatePtr st, http::Request& req);

http::Task<http::Response> admin_sign_out_computer(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_remove_computer(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_remove_archive(AdminStatePtr st, http::Request& req);

http::Task<http::Response> admin_computers_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_roll_out_to_computer(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_set_computer_group(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_roll_out_to_all(AdminStatePtr st, http::Request& req);
// The Updates page's computers section (anchor "computers"); changes nothing.
[[nodiscard]] std::string render_rollout_section(AdminState& st);

// Runs fn inside a blocking job so that nothing it throws crosses out of the job; what
// ended it is worded as the settings page words a job that threw.
template <class F>
auto run_job(F fn) -> Worded<std::invoke_result_t<F&>> {
    try {
        return fn();
    } catch (const std::exception& e) {
        return tl::unexpected("the job could not finish: " + std::string(e.what()));
    } catch (...) {
        return tl::unexpected(std::string("the job could not finish"));
    }
}

}  // namespace ostrel::admin
