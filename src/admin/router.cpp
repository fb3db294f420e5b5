// The route table of the settings page and the layers every request passes first.

#include <map>
#include <utility>

#include "admin/accounts.h"
#include "admin/admin.h"
#include "admin/maintenance.h"
#include "admin/page_policy.h"
#include "admin/settings_pages.h"
#include "admin/service_actions.h"
#include "admin/updates.h"
#include "serve/state.h"
#include "text/socket_addr.h"

namespace ostrel::admin {

using http::Handler;
using http::Request;
using http::Response;
using http::Task;

namespace {

// Folds A to Z by hand, so the result does not depend on the locale; bytes outside ASCII must
// match exactly.
bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A Host naming this machine by a loopback name or literal - localhost, 127.0.0.1, [::1] -
// with any port or none. A page reached through a tunnel (ssh -L 9000:127.0.0.1:8485) is
// asked for by the tunnel's port; a name that resolves elsewhere, as a rebinding page's
// would, is refused whatever its port.
bool host_is_ours(std::string_view host) {
    // Splits the host into name and port. "[::1]:9000" gives "[::1]" and "9000", brackets kept for
    // the address parser; "localhost" gives an empty port, which is allowed. "localhost:" is
    // refused, as a colon must be followed by a port.
    std::string_view name = host, port_text;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
            if (port_text.empty()) return false;
        }
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
        if (port_text.empty()) return false;
    }
    // Five digits at most keep the sum below from overflowing: the largest is 99999, which the
    // range check then refuses.
    if (port_text.size() > 5) return false;
    unsigned given = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        given = given * 10 + static_cast<unsigned>(c - '0');
    }
    if (given > 65535) return false;
    if (same_ascii(name, "localhost")) return true;
    // The parser wants an address with a port, so a fixed one is added; the port the request gave
    // was checked above and plays no part in the answer.
    auto addr = text::parse_socket_addr(std::string(name) + ":80");
    return addr && addr->is_loopback();
}

Response forbidden(std::string text) { return Response::text(403, std::move(text)); }

}  // namespace

// Returns the refusal to send, or nothing when the request may go on. The host is checked for
// every method, the form's origin for POST only, so a route that changes something has to be a
// POST to be covered.
std::optional<Response> check_site_request(const Request& req) {
    auto host = req.header("host");
    // HTTP/2 requests may carry the host in :authority rather than in a Host header.
    if (!host) host = req.header(":authority");
    if (!host || !host_is_ours(*host))
        return forbidden("The settings page answers only to its own address on this machine.");
    if (req.method == "POST") {
        // A browser told "Referrer-Policy: no-referrer" sends "Origin: null" with the page's own
        // forms; then, as with no Origin, the browser's word on where the form came from decides.
        if (auto origin = req.header("origin"); origin && *origin != "null") {
            if (!same_ascii(*origin, "http://" + std::string(*host)))
                return forbidden("This form did not come from the settings page itself, so it was not taken.");
        } else {
            auto site = req.header("sec-fetch-site");
            // Only "same-origin" passes. A missing header is refused, and so is "same-site", which
            // would let in a page on another port of this machine.
            if (!site || *site != "same-origin")
                return forbidden("This form did not come from the settings page itself, so it was not taken.");
        }
    }
    return std::nullopt;
}

namespace {

using Bound = std::function<Task<Response>(AdminStatePtr, Request&)>;

// One line of the table: an exact path, one method, and the coroutine that answers it.
struct Route {
    std::string method;
    std::string path;
    Bound handler;
};

// Paths are matched whole, without patterns, so whatever a page needs beyond its path comes in the
// query or the form. A path may stand here once for each method, as /login does; a second entry
// with the same path and method would replace the first without a word. Actions belong under POST,
// because the origin check and the closing during a move look at that method alone.
std::vector<Route> route_table() {
    return {
        {"GET", "/", admin_dashboard_page},
        {"GET", "/settings", admin_settings_page},
        {"GET", "/login", admin_login_page},
        {"POST", "/login", admin_sign_in},
        {"POST", "/logout", admin_sign_out},
        {"GET", "/setup", admin_setup_page},
        {"POST", "/setup", admin_set_up},
        {"POST", "/save", admin_save_settings},
        {"POST", "/restart", admin_restart},
        {"POST", "/certificate", admin_make_certificate},
        {"GET", "/accounts", admin_accounts_page},
        {"GET", "/computers", admin_computers_page},
        {"POST", "/computers/update", admin_roll_out_to_computer},
        {"POST", "/computers/group", admin_set_computer_group},
        {"GET", "/updates", admin_updates_page},
        {"POST", "/updates/feed", admin_check_feed},
        {"POST", "/updates/fetch", admin_fetch_release},
        {"POST", "/updates/update-all", admin_roll_out_to_all},
        {"POST", "/updates/release-notes", admin_save_release_notes},
        {"POST", "/updates/release-remove", admin_remove_release},
        {"GET", "/dashboard/body", admin_dashboard_body},
        {"GET", "/account", admin_account_page},
        {"POST", "/accounts/add", admin_add_account},
        {"POST", "/accounts/welcome", admin_welcome_account},
        {"POST", "/account/mail", admin_save_account_letter},
        {"POST", "/account/send-letter", admin_send_account_letter},
        {"POST", "/maintenance/send-letter", admin_send_store_letter},
        {"POST", "/accounts/update", admin_update_account},
        {"POST", "/accounts/remove", admin_remove_account},
        {"POST", "/accounts/revoke", admin_sign_out_computer},
        {"POST", "/accounts/remove-computer", admin_remove_computer},
        {"POST", "/accounts/remove-archive", admin_remove_archive},
        {"POST", "/accounts/let-go", admin_let_go_account},
        {"POST", "/service/install", admin_install_service},
        {"POST", "/service/remove", admin_remove_service},
        {"POST", "/service/update", admin_update_store},
        {"POST", "/mail/test", admin_test_mail},
        {"GET", "/maintenance", admin_maintenance_page},
        {"GET", "/maintenance/log", admin_chore_log},
        {"POST", "/maintenance/run", admin_run_chore},
        {"GET", "/maintenance/move", admin_move_page},
        {"POST", "/maintenance/move/test", admin_test_move_target},
        {"POST", "/maintenance/move/start", admin_start_move},
        {"POST", "/maintenance/move/cancel", admin_cancel_move},
        {"POST", "/maintenance/move/remove", admin_remove_old_copy},
        {"POST", "/maintenance/move/sign-in", admin_sign_in_to_share},
        {"GET", "/notifications", admin_notifications_page},
        {"POST", "/notifications/save", admin_save_notifications},
        {"POST", "/notifications/test", admin_test_notification},
        {"POST", "/notifications/wording", admin_save_wording},
        {"POST", "/notifications/wording/reset", admin_reset_wording},
    };
}

// While the store is closed for the last pass of a move, every action but sign-in, sign-out
// and the move's own says so; pages only read, so they are still served.
Response closed_for_move_page() {
    // Put together from the head and tail directly, so it needs neither the admin state nor a
    // session.
    std::string out(page_head());
    out += "<h1>Closed for a moment</h1><p>The last of the store's data is being carried to its new place, and nothing "
           "is changed until that is done - a minute or two.  Nothing was saved.  <a href=\"/maintenance/move\">How "
           "the move stands</a>.</p>";
    out += kPageTail;
    return html_page(std::move(out));
}

}  // namespace

// Builds the table once and returns a handler that shares it among requests; nothing changes it
// afterwards, so it is read without a lock.
Handler admin_router(AdminStatePtr state) {
    // path -> method -> handler
    auto table = std::make_shared<std::map<std::string, std::map<std::string, Bound>>>();
    for (auto& r : route_table()) (*table)[r.path][r.method] = std::move(r.handler);

    return [state, table](Request& req) -> Task<Response> {
        // The coroutine is a lambda without captures that takes the state and table as parameters,
        // because parameters are copied into the coroutine's own frame, while captures would stay
        // in a closure that may be gone when it resumes. The request is still a reference, so it
        // must outlive the task.
        return [](AdminStatePtr state, std::shared_ptr<std::map<std::string, std::map<std::string, Bound>>> table,
                  Request& req) -> Task<Response> {
            Response out;
            // Comes before the route lookup, so a refused request learns nothing about which paths
            // exist and no handler runs for it.
            if (auto refused = check_site_request(req)) {
                out = std::move(*refused);
            } else {
                const std::string path = req.path().empty() ? std::string(1, '/') : std::string(req.path());
                auto at = table->find(path);
                // Tested before the lookup, so during a move even a POST to an unknown path gets
                // the closed page rather than a 404. The prefix lets the move's own actions
                // through, while others under /maintenance, such as /maintenance/run, are held
                // off.
                if (serve::is_moving() && req.method == "POST" && path != "/login" && path != "/logout" &&
                    !path.starts_with("/maintenance/move")) {
                    out = closed_for_move_page();
                } else if (at == table->end()) {
                    out = Response::empty(404);
                } else {
                    // The path is known at this point, so a method it lacks gives 405 with the
                    // methods it has, not 404.
                    auto m = at->second.find(req.method);
                    if (m == at->second.end()) {
                        out = Response::empty(405);
                        std::string allow;
                        // The map is sorted by method, so /login gives "GET,HEAD,POST".
                        for (const auto& [method, bound] : at->second) {
                            if (!allow.empty()) allow += ",";
                            allow += method;
                            if (method == "GET") allow += ",HEAD";  // answered as its GET
                        }
                        out.headers.emplace_back("allow", std::move(allow));
                    } else {
                        // Pages and actions read the settings, the registry and the stores'
                        // files: on the blocking pool, never on the io thread.
                        co_await http::leave_io_thread();
                        // The refusals above are answered without this change of thread, as they
                        // read no files.
                        out = co_await m->second(state, req);
                    }
                }
            }
            // Pages show secrets once (a new token) and who is signed in: never kept.
            http::set_header(out.headers, "cache-control", "no-store");
            // Runs for every answer, refusals and errors included, and has to come after the
            // handler: a page notes its inline texts while it is written, and a policy made
            // earlier could lack their hashes, so the browser would block them.
            set_page_policy(out);
            co_return out;
        }(state, table, req);
    };
}

}  // namespace ostrel::admin
