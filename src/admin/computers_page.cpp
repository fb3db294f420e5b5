// GET /computers, POST /computers/update, POST /computers/group and POST /updates/update-all,
// with the Updates page's computers section. A roll-out only records a wish in the registry;
// the computer takes the release the next time it asks.
//
// A roll-out offers only a release of the store's own releases folder: the posted file name
// is looked up in that listing and never used as a path.

#include <algorithm>
#include <set>

#include "admin/accounts.h"
#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/session.h"
#include "admin/shell.h"
#include "base/log.h"
#include "dashboard/dashboard.h"
#include "feed/feed.h"
#include "records/version.h"
#include "report/overview.h"
#include "serve/state.h"
#include "text/case.h"
#include "text/html.h"
#include "text/plural.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::encode_for_query;
using text::escape_html;

namespace {

// Said by the three POST handlers when serving_store gives nothing back. They need the live
// registry, so they stop there with an error redirect instead of reading the release list.
constexpr std::string_view kNoServingStore = "There is no serving store behind this page.";
// Handed to offer_update with each wish, by the one-computer handler and the update-all handler
// alike, so the registry is given the same asker for both.
constexpr std::string_view kAskedBy = "the settings page";

using text::plural;

// One line of a computers listing. Both pointers reach into the StoreOverview the row was built
// from, so that overview has to stay alive and unmoved for as long as the rows are used.
struct Row {
    const report::AccountOverview* account;
    const report::ComputerOverview* computer;
};

// A computer counts as current only while it is neither superseded nor revoked. Current computers
// alone are counted as online or behind, and the update-all handler asks no others.
bool is_current(const report::ComputerOverview& c) { return !c.superseded_at && !c.revoked_at; }

// Flattens the accounts into one list, in the overview's own order, leaving out a computer whose
// successor is known. Revoked or superseded ones can still be in the result, so callers that want
// only live computers test is_current as well.
std::vector<Row> listed_rows(const report::StoreOverview& o) {
    std::vector<Row> rows;
    for (const auto& a : o.accounts)
        for (const auto& c : a.computers)
            if (report::has_no_known_successor(a, c)) rows.push_back({&a, &c});
    return rows;
}

// Behind the release: no version reported, or an older one.
bool behind(const report::ComputerOverview& c, std::string_view release) {
    // A computer that reports no version counts as behind, so it is offered the release. The null
    // test has to come first because the second half dereferences the version.
    return !c.version || is_newer_version(release, *c.version);
}

// Matches the whole file name exactly, case included, and gives nullptr when nothing matches. The
// result points into the list, so the caller keeps the list alive while using it.
const Release* find_release(const std::vector<Release>& list, std::string_view file) {
    for (const auto& r : list)
        if (r.file == file) return &r;
    return nullptr;
}

// Goes through the list once, keeping the best client release so far, and returns a copy so that
// the result outlives the list. It gives nothing when the list has no client release.
std::optional<Release> newest_client(const std::vector<Release>& list) {
    const Release* best = nullptr;
    for (const auto& r : list) {
        if (r.product != ProductKind::client) continue;
        if (!best) {
            best = &r;
            continue;
        }
        auto a = parse_version(r.version), b = parse_version(best->version);
        // A version that parses beats one that does not, whichever comes first. When both parse,
        // only a lower one is passed over, so of two equal versions the later in the list wins;
        // the same goes for two that cannot be parsed.
        if (!a && b) continue;
        if (a && b && *a < *b) continue;
        best = &r;
    }
    if (!best) return std::nullopt;
    return *best;
}

// Shows or hides every element of class "back" and keeps the choice in the browser's localStorage,
// as '1' for on and an empty string for off. Storage access can throw when the browser denies it,
// hence the try blocks: the checkbox still works then, but the choice is not remembered. The last
// function runs at once, so the script has to come after the checkbox and the rows it touches.
constexpr std::string_view kGoingBackScript =
    "\nfunction offerBack(on) {\n  document.querySelectorAll('.back').forEach(function (e) { e.hidden = !on; });\n"
    "  try { localStorage.setItem('ostrel-offer-back', on ? '1' : ''); } catch (e) {}\n}\n(function () {\n"
    "  var on = false;\n  try { on = localStorage.getItem('ostrel-offer-back') === '1'; } catch (e) {}\n"
    "  var box = document.getElementById('offer-back');\n  if (box) box.checked = on;\n  offerBack(on);\n})();\n";

// Builds the whole page as one string. The store overview gives the rows, which are sorted by name
// and then by group, while the table and the forms are gathered in strings of their own, because
// the text above the table depends on what the rows produced.
std::string computers_page(AdminState& st, const PageQuery& q) {
    std::string out(page_head());
    out += who_line(st);
    out += page_heading(st.settings, " computers");
    out += render_nav("computers");
    // These messages come in with the query string, so they are escaped like any other outside
    // text.
    if (q.ok && !q.ok->empty()) out += "<p class=\"ok\">" + escape_html(*q.ok) + "</p>\n";
    if (q.error && !q.error->empty()) out += "<p class=\"warn\">" + escape_html(*q.error) + "</p>\n";
    auto serving = serving_store(st);
    // Ends the page early with one last paragraph. It appends to the same string, so the heading
    // and messages already written stay, and the closing markup is added here as it is on the
    // normal path.
    auto finish = [&](std::string_view tail) {
        out += tail;
        out += kPageTail;
        return out;
    };
    if (!serving)
        return finish("<p class=\"warn\">This page reads the store, and there is no store serving behind this "
                      "page.</p>\n");
    auto overview = report::look_over_store(st.settings.serve.root, *serving->accounts,
                                            serving->chunk_store, *serving->registry,
                                            st.settings.report_quiet_after_days, false);
    if (!overview)
        return finish("<p class=\"warn\">The store could not be asked: " +
                      escape_html(store_error_text(overview.error())) + "</p>\n");
    auto rows = listed_rows(*overview);
    // Sorts by label without regard to case, with the account name deciding between equal labels.
    // This has to run before the sort by group, which relies on the order left here.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
        auto lx = text::lower(x.computer->label), ly = text::lower(y.computer->label);
        if (lx != ly) return lx < ly;
        return text::lower(x.account->name) < text::lower(y.account->name);
    });

    std::optional<Release> newest;
    std::vector<Release> clients;
    // An unreadable releases folder does not stop the page: newest and clients just stay empty,
    // the rows are still shown and the paragraph about computers behind is left out.
    if (auto listed = feed::read_releases(st.home)) {
        newest = newest_client(*listed);
        clients = feed::list_client_releases(*listed);
    }

    // Collects account ids, not names, so two accounts with the same name count as two and an
    // account with several computers counts once.
    std::set<std::string> accounts;
    std::uint64_t current = 0, online = 0;
    for (const auto& r : rows) {
        accounts.insert(r.account->id);
        // Only current computers go on to the online test, so online never exceeds current. With
        // 12 rows of which 9 are current, the summary says 9 current and 3 replaced or signed out.
        if (!is_current(*r.computer)) continue;
        ++current;
        if (dashboard::computers_contact_summary(serving->activity.get(), *r.computer).state ==
            dashboard::ContactState::Online)
            ++online;
    }
    if (rows.empty()) return finish("<p>No computer has signed in yet.</p>\n");
    out += "<p class=\"applies\">" + std::to_string(rows.size()) + " computer" + plural(rows.size()) + " on " +
           std::to_string(accounts.size()) + " account" + plural(accounts.size()) + ": " + std::to_string(current) +
           " current, " + std::to_string(online) + " online now, " + std::to_string(rows.size() - current) +
           " replaced or signed out.  By group and then by name; the account is a link.  A group - a client, a "
           "department, a site - is typed in the row and saved; support access reaches the computers in the same "
           "group, and every group from a computer marked as a support computer.</p>\n";

    // Starts with the datalist of group names and is then passed along with each row. The forms
    // are kept apart from the table because HTML does not let a form element wrap table cells;
    // they are written out after it.
    std::string forms = group_datalist(*serving);
    // With no group set anywhere, the second sort and the heading rows are skipped, and the list
    // stays in plain name order.
    bool grouped = std::any_of(rows.begin(), rows.end(),
                               [](const Row& r) { return r.computer->group && !r.computer->group->empty(); });
    // The sort must be stable so that computers within a group keep their order by name.
    if (grouped)
        std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
            std::string gx = x.computer->group.value_or(""), gy = y.computer->group.value_or("");
            // Puts computers without a group last: when exactly one side is empty, x goes first if
            // y is the empty one. Groups "", "Beta" and "alpha" come out as alpha, Beta and then
            // the ungrouped.
            if (gx.empty() != gy.empty()) return gy.empty();
            return text::lower(gx) < text::lower(gy);
        });
    std::string table;
    std::optional<std::string> previous;
    for (const auto& r : rows) {
        std::string g = r.computer->group.value_or("");
        // A heading row is written when the group differs from the row before, and for the first
        // row, when previous holds nothing yet. It spans 11 columns, the number of header cells in
        // the table below, so the two have to change together.
        if (grouped && (!previous || *previous != g))
            table += "<tr class=\"group\"><th colspan=\"11\">" + (g.empty() ? std::string("No group") : escape_html(g)) +
                     "</th></tr>\n";
        previous = g;
        render_computer_rows(table, *serving, *r.account, *r.computer, forms, true, clients);
    }
    if (newest) {
        std::uint64_t n = 0;
        for (const auto& r : rows)
            if (is_current(*r.computer) && behind(*r.computer, newest->version)) ++n;
        if (n != 0)
            out += "<p class=\"applies\">Ostrel " + escape_html(newest->version) + " is the newest release here, and " +
                   std::to_string(n) + " computer" + (n == 1 ? " is" : "s are") +
                   " behind it: a row's Update sends it to one computer, the <a href=\"/updates#computers\">Updates "
                   "page</a> to every computer that is behind at once.</p>\n";
    }
    // Whether any row can go back to an older release is read from the forms, so this test must
    // follow the loop over the rows. The checkbox and its script appear only if such a form is
    // there, and the search depends on the exact text of the form's id.
    const bool going_back = forms.find("<form id=\"back-") != std::string::npos;
    if (going_back)
        out += "<p class=\"help\"><label class=\"plain\"><input type=\"checkbox\" id=\"offer-back\"" +
               text::inline_handler("onchange", "offerBack(this.checked)") + "> Offer going back to an older Ostrel in the rows</label> &ndash; "
               "for a release that disappointed; the Update link brings a computer forward again.</p>\n";
    out += "<table class=\"computers\">\n<tr><th></th><th>Computer</th><th>Group</th><th>Account</th><th>Enrolled</th>"
           "<th>Last backup</th><th>Standing</th><th>Ostrel</th><th>Archives</th><th>State</th><th></th></tr>\n";
    out += table;
    out += "</table>\n";
    out += forms;
    if (going_back) out += text::inline_script(kGoingBackScript) + "\n";
    out += kPageTail;
    return out;
}

}  // namespace

// Reads the query, then checks the session, and only then builds the page. Without a session, the
// response from require_session is returned instead.
Task<Response> admin_computers_page(AdminStatePtr st, Request& req) {
    auto q = read_query<PageQuery>(req);
    if (!q) co_return std::move(q.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    co_return html_page(computers_page(*st, *q));
}

// Records the wish for one computer and returns to the Computers page with the outcome. Each
// failure ends in a redirect carrying its own message; nothing reaches the registry until the
// posted file has been found among the releases.
Task<Response> admin_roll_out_to_computer(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<RollOutForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_computers({false, std::string(kNoServingStore)});
    auto listed = feed::read_releases(st->home);
    // Here an unreadable releases folder is an error to report, unlike on the page itself, because
    // without the list there is nothing to check the posted name against.
    if (!listed) co_return redirect_computers({false, listed.error()});
    // Only a client release goes to a computer: an installer of the store's own would be a
    // wish no computer can take. The device id is recorded as posted.
    const Release* release = find_release(*listed, f->file);
    if (!release || release->product != ProductKind::client)
        co_return redirect_computers({false, "There is no release called " + f->file + " here."});
    // The version and file name come from the listed release, not from the form, so what is
    // recorded is an entry that the folder really had.
    if (auto offered = serving->registry->offer_update(f->device, release->version, release->file, kAskedBy); !offered)
        co_return redirect_computers({false, store_error_text(offered.error())});
    log_target("ostrel_store::admin")
        ->info("{} was asked, from the settings page, to update to {}", text::escape_controls(f->device), text::escape_controls(release->version));
    co_return redirect_computers({true, "Asked.  The computer takes " + release->version +
                                            " within a minute, checks it, installs it and starts again; its row says "
                                            "how it goes."});
}

// Sets both the group and the support mark in one call, so each save overwrites the two together
// with what the form held.
Task<Response> admin_set_computer_group(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<ComputerGroupForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_computers({false, std::string(kNoServingStore)});
    // A browser sends nothing for an unticked checkbox, and "on" for a ticked one without a value
    // of its own. A missing field or any other value therefore means not a support computer.
    const bool support = f->support && (*f->support == "1" || *f->support == "on");
    // Blanks around the name are dropped, so " Sales " is stored as "Sales", and a field of blanks
    // alone means no group.
    const std::string group(text::trim(f->group));
    const std::string the_group = group.empty() ? std::string("no group") : "the group " + group;
    // Stays empty for no group, so the registry gets an absent value, not an empty name. Otherwise
    // it is a view into the local string above, which has to outlive the call.
    std::optional<std::string_view> stored;
    if (!group.empty()) stored = group;
    auto changed = serving->registry->set_device_group(f->device, stored, support);
    if (!changed) co_return redirect_computers({false, store_error_text(changed.error())});
    // The call can fail, or succeed and report that no computer matched; the two get different
    // messages.
    if (!*changed) co_return redirect_computers({false, "There is no such computer."});
    // The label is looked up only for the wording, through the account first and then the device
    // in it. If either step finds nothing, the device id stands in, and the change already made is
    // still reported as done.
    std::string name = f->device;
    if (auto account = serving->registry->device_account(f->device); account && *account)
        if (auto row = serving->registry->find_account_device(**account, f->device); row && *row) name = (*row)->label;
    log_target("ostrel_store::admin")
        ->info("{} ({}) was put in {} from the settings page{}", text::escape_controls(name), text::escape_controls(f->device), text::escape_controls(the_group),
               support ? ", as a support computer" : "");
    co_return redirect_computers(
        {true, name + " is in " + the_group +
                   (support ? ", and is a support computer: its support access reaches every group" : "") + "."});
}

// Makes the same checks as the one-computer handler, then offers the release to each current
// computer that reports a lower version or none. The store is looked over afresh, so the choice
// rests on the state at the time of the post and not on what the page showed.
Task<Response> admin_roll_out_to_all(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<RollOutForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_updates({false, std::string(kNoServingStore)});
    auto listed = feed::read_releases(st->home);
    if (!listed) co_return redirect_updates({false, listed.error()});
    const Release* release = find_release(*listed, f->file);
    if (!release || release->product != ProductKind::client)
        co_return redirect_updates({false, "There is no release called " + f->file + " here."});
    auto overview = report::look_over_store(st->settings.serve.root, *serving->accounts,
                                            serving->chunk_store, *serving->registry,
                                            st->settings.report_quiet_after_days, false);
    if (!overview) co_return redirect_updates({false, store_error_text(overview.error())});
    // Parsed once for the whole loop. If the release's own version cannot be parsed, computers
    // that report a version are passed over and only those that report none are asked.
    auto wanted = parse_version(release->version);
    std::uint64_t count = 0;
    for (const auto& r : listed_rows(*overview)) {
        const auto& c = *r.computer;
        if (!is_current(c)) continue;
        if (c.version) {
            auto have = parse_version(*c.version);
            // Only a strictly lower version is asked, so nobody is moved back or sent the same
            // release again. For release 2.1.0, a computer on 2.0.3 is asked while one on 2.1.0 or
            // 2.2.0 is not; one whose version cannot be parsed is left alone.
            if (!have || !wanted || !(*have < *wanted)) continue;
        }
        // A refused offer does not stop the others; it is only left out of the count, so the
        // message tells how many wishes were recorded.
        if (serving->registry->offer_update(c.device_id, release->version, release->file, kAskedBy)) ++count;
    }
    log_target("ostrel_store::admin")
        ->info("{} computer(s) were asked, from the Updates page, to update to {}", count, text::escape_controls(release->version));
    co_return redirect_updates({true, "Asked " + std::to_string(count) + " computer" + plural(count) +
                                          " to update to " + release->version +
                                          ".  Each takes it within a minute; the rows below say how it goes."});
}

// Returns a piece of a page, not a whole one. The rows are built first, with b counting computers
// behind and u those with an update under way, because the sentence and the button above the table
// need the totals.
std::string render_rollout_section(AdminState& st) {
    std::string out = "<h2 id=\"computers\">The computers</h2>\n";
    auto serving = serving_store(st);
    if (!serving) return out + "<p class=\"help\">Rolling a release out takes a store serving behind this page.</p>\n";
    std::optional<Release> newest;
    if (auto listed = feed::read_releases(st.home)) newest = newest_client(*listed);
    // A newest release whose version cannot be parsed is treated like no release, since no
    // computer could be compared with it.
    if (!newest || !parse_version(newest->version))
        return out + "<p>No Ostrel release is in the releases folder, so there is nothing to roll out.</p>\n";
    auto overview = report::look_over_store(st.settings.serve.root, *serving->accounts,
                                            serving->chunk_store, *serving->registry,
                                            st.settings.report_quiet_after_days, false);
    if (!overview)
        return out + "<p class=\"warn\">The store could not be asked: " +
               escape_html(store_error_text(overview.error())) + "</p>\n";
    std::uint64_t b = 0, u = 0, current = 0;
    std::string rows;
    auto now = static_cast<std::uint64_t>(SystemClock::instance().seconds_since_1970());
    for (const auto& r : listed_rows(*overview)) {
        const auto& c = *r.computer;
        if (!is_current(c)) continue;
        ++current;
        std::optional<DeviceUpdateRow> update;
        // The lookup can fail or find no update. Both leave update empty, and the computer is then
        // judged by its version alone.
        if (auto got = serving->registry->device_update_of(c.device_id); got && *got) update = **got;
        const bool is_behind = behind(c, newest->version);
        std::string word;
        // An update under way is tested first, so such a computer counts in u and not in b even
        // though its version is still the old one.
        if (update && (update->state == "wanted" || update->state == "taken")) {
            ++u;
            std::uint64_t quiet = 0;
            // The subtraction is unsigned, so it is done only when the change lies in the past. A
            // time that cannot be parsed, or one ahead of this clock, leaves quiet at 0. A change
            // 7200 seconds ago adds the "nothing heard" note, while exactly 3600 does not.
            if (auto changed = time_words::parse_stored_time(update->changed_at); changed && *changed < now)
                quiet = now - *changed;
            word = "updating to " + update->version + (update->state == "taken" ? ", installing" : "") +
                   (quiet > 3600 ? " - nothing heard for " + time_words::duration_words(quiet) : "");
        } else if (update && update->state == "failed") {
            // A failed update keeps its row and its reason even when the computer is no longer
            // behind, but it adds to the button's count only if it still is.
            if (is_behind) ++b;
            word = "update to " + update->version + " failed: " + update->said;
        } else if (is_behind) {
            ++b;
            word = c.refused_since ? "behind, and turned away for it" : "behind";
        } else {
            // Up to date with no update to tell of, so no row. That is why an empty table with
            // current above 0 can be read as every computer being up to date.
            continue;
        }
        // The ids are encoded for the query string and the visible texts for HTML. The status word
        // was put together raw, including what the computer said about a failure, and is escaped
        // once here.
        rows += "<tr><td><a href=\"/account?id=" + encode_for_query(r.account->id) + "&amp;computer=" +
                encode_for_query(c.device_id) + "\">" + escape_html(c.label) + "</a></td><td>" +
                escape_html(c.group.value_or("")) + "</td><td>" + escape_html(r.account->name) + "</td><td>" +
                (c.version ? escape_html(*c.version) : std::string("&ndash;")) + "</td><td>" + escape_html(word) +
                "</td></tr>\n";
    }
    const std::string version = escape_html(newest->version);
    if (rows.empty()) {
        if (current > 0) return out + "<p>Every computer runs Ostrel " + version + ", the newest release here.</p>\n";
        return out + "<p>No computer has signed in yet; Ostrel " + version + " is here for the first one that is behind "
                     "it.</p>\n";
    }
    // The noun is left out of the second half when the first already has it. With b at 3 and u at
    // 1 this gives "3 computers are behind it, and 1 is updating to it now"; with b at 0 and u at
    // 2, "2 computers are updating to it now".
    std::string counts;
    if (b != 0) counts = std::to_string(b) + " computer" + (b == 1 ? " is" : "s are") + " behind it";
    if (u != 0) {
        if (!counts.empty()) counts += ", and ";
        counts += std::to_string(u) + " " +
                  (b == 0 ? (u == 1 ? "computer is" : "computers are") : (u == 1 ? "is" : "are")) + " updating to it now";
    }
    out += "<p>Ostrel " + version + " is the newest release here: " + counts +
           ".  Asked, a computer takes the release from this store within a minute, checks it, installs it and starts "
           "again; the <a href=\"/computers\">Computers page</a> sends it to one computer at a time.</p>\n";
    // The question sits in a data attribute that the handler reads through dataset, so it needs
    // HTML escaping only and never becomes part of the script. It uses the raw version, because
    // the whole text is escaped at once and the escaped copy would be escaped twice. The hidden
    // field carries just the file name, which the handler looks up again.
    if (b != 0)
        out += "<form method=\"post\" action=\"/updates/update-all\" data-ask=\"" +
               escape_html("Ask every computer that is behind to update to " + newest->version +
                           "?  Each takes the release from this store within a minute, checks it, installs it and "
                           "starts again.") +
               "\"" + text::inline_handler("onsubmit", "return confirm(this.dataset.ask)") + "><input type=\"hidden\" name=\"file\" value=\"" + escape_html(newest->file) +
               "\"><p><button type=\"submit\">Update the " + std::to_string(b) + " computer" + plural(b) +
               " behind to " + version + "</button></p></form>\n";
    out += "<table>\n<tr><th>Computer</th><th>Group</th><th>Account</th><th>Runs</th><th>Update</th></tr>\n" + rows +
           "</table>\n";
    return out;
}

}  // namespace ostrel::admin
