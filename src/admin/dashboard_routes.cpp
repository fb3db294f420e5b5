// GET / and GET /dashboard/body: the dashboard in its shell with the script that keeps it
// current, and its content alone for that script.

#include "admin/admin.h"
#include "dashboard/dashboard.h"
#include "serve/state.h"
#include "text/html.h"

namespace ostrel::resources {
std::string_view admin_dashboard_script();
}

namespace ostrel::admin {

namespace {

// Shown when waiting_for_root has no reason to give; a reason, when there is one, is escaped
// before it goes into the page.
constexpr std::string_view kNoStore =
    "<p class=\"warn\">There is no serving store behind this page, so there is nothing to show.</p>\n";

// While the store waits for its root: why, and what the computers are told meanwhile.
std::string no_store(AdminState& st) {
    auto why = waiting_for_root(st);
    if (!why) return std::string(kNoStore);
    return "<p class=\"warn\">The store is not serving: " + text::escape_html(*why) +
           ".  It tries again every thirty seconds, and computers are told the store is away meanwhile.</p>\n";
}

std::string dashboard_content(AdminState& st, const serve::ServeState& serving) {
    const auto& s = st.settings;
    return dashboard::render_dashboard(serving, s.serve.root, s.report_quiet_after_days, s.serve.plain_http);
}

}  // namespace

// The guard comes first, so a signed-out browser gets the answer of require_session and none of
// the page. The serving store is taken once into a local, and the checkbox, the content and the
// script all go by it; asking again for each could put a script on a page whose store had just
// gone.
http::Task<http::Response> admin_dashboard_page(AdminStatePtr st, http::Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    std::string out(page_head());
    out += who_line(*st);
    out += page_heading(st->settings, "");
    out += render_nav("dashboard");
    if (serving)
        out += "<p class=\"help\"><label class=\"plain\"><input type=\"checkbox\" id=\"live-on\" checked> Keep this "
               "page current</label> &ndash; <span id=\"live-said\">updating every ten seconds while this tab is in "
               "front</span></p>\n";
    // What goes inside the div is built by the same two functions as the answer of
    // admin_dashboard_body, which leaves the div out. A change to the content belongs in those
    // functions, so that both routes show it.
    out += "<div id=\"dashboard\">\n";
    out += serving ? dashboard_content(*st, *serving) : no_store(*st);
    out += "</div>\n";
    if (serving) out += resources::admin_dashboard_script();
    out += kPageTail;
    co_return html_page(std::move(out));
}

http::Task<http::Response> admin_dashboard_body(AdminStatePtr st, http::Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    co_return html_page(serving ? dashboard_content(*st, *serving) : no_store(*st));
}

}  // namespace ostrel::admin
