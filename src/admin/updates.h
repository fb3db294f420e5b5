#pragma once
// The Updates page: its four sections and the actions they post to.

#include <string>
#include <vector>

#include "admin/forms.h"
#include "admin/state.h"
#include "serve/http/http.h"
#include "serve/http/task.h"
#include "upgrade/upgrade.h"

namespace ostrel::admin {

// The archive (anchor "feed"): where the store looks, what it found, what it offers.
[[nodiscard]] std::string render_feed_section(AdminState& st);
// The store's own program (anchor "store"); deletes service-update.txt once it has shown it.
[[nodiscard]] std::string render_store_update_section(AdminState& st, const UnattendedShown& shown);
// The releases folder (anchor "releases").
[[nodiscard]] std::string render_releases_section(AdminState& st);
[[nodiscard]] std::vector<std::string> earlier_copy_versions(const std::vector<upgrade::EarlierCopy>& copies);
// Everything of GET /updates below the navigation; takes the update note.
[[nodiscard]] std::string updates_page_body(AdminState& st, const UnattendedShown& shown, const PageQuery& q);

http::Task<http::Response> admin_updates_page(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_check_feed(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_fetch_release(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_save_release_notes(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_remove_release(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_update_store(AdminStatePtr st, http::Request& req);

}  // namespace ostrel::admin
