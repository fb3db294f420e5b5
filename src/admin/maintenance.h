#pragma once
// The Maintenance page and the move page: their routes and the pieces their tests reach.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/state.h"
#include "serve/http/http.h"
#include "serve/http/task.h"

namespace ostrel::admin {

// Whether the chore is under way (started from this page, or an under-way note of one of
// its steps, however old), and the sentence that says so.
[[nodiscard]] std::pair<bool, std::string> chore_status_text(AdminState& st, const Chore& chore);
// "A collection is under way (process {pid})." for a collection, then a verification, whose
// process still runs; none otherwise.
[[nodiscard]] std::optional<std::string> chore_under_way(const std::filesystem::path& root);
// The last `count` lines of the log, joined by line feeds.
[[nodiscard]] std::string chore_log_lines(const std::filesystem::path& log_file, std::size_t count);
// Runs the chore's steps one after another, appending to its log.
void run_chore_logged(const std::filesystem::path& program, const Chore& chore);

// The line saying the data is on a share and how the store reaches it (HTML, its parts escaped),
// for the settings and Maintenance pages; none when the root of the settings the store started
// with is on no share. With `troubled`, whether the store could not sign in to that share the
// last time it tried. Blocking: it reads the mount table and the kept sign-ins.
[[nodiscard]] std::optional<std::string> root_share_line(AdminState& st, bool* troubled = nullptr);

// Why a move cannot start from here, in sentences.
[[nodiscard]] std::vector<std::string> root_override_notes(const AdminState& st);

http::Task<http::Response> admin_maintenance_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_run_chore(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_chore_log(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_move_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_test_move_target(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_start_move(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_cancel_move(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_remove_old_copy(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_sign_in_to_share(AdminStatePtr st, http::Request& req);

}  // namespace ostrel::admin
