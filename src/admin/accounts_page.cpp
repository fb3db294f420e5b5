// GET /accounts, POST /accounts/add and POST /accounts/welcome.
//
// Invariants:
// 1. A new account's enrollment token lives only in the state's token slot, from the add to
//    the first Accounts page that passes the guard, which takes it out under the "token
//    lock". It is never logged, put in a Location, a notification or a file.
// 2. The plan is read before the password, so an unreadable plan is reported first.

#include <algorithm>
#include <map>

#include "accounts/accounts.h"
#include "admin/accounts.h"
#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/session.h"
#include "admin/shell.h"
#include "base/log.h"
#include "feed/feed.h"
#include "letters/letters.h"
#include "notify/notify.h"
#include "platform/files.h"
#include "report/overview.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/totals.h"
#include "text/case.h"
#include "text/html.h"
#include "text/plural.h"
#include "text/quote.h"
#include "text/size_words.h"
#include "time_words/time_words.h"
#include "tls/tls.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::encode_for_query;
using text::escape_html;

namespace {

using text::plural;

// Renders the Accounts page, adds accounts and sends welcome letters. The list itself is read from
// the accounts file, while sizes, computers, waste, support access and restore requests come from
// the serving store; with nothing serving, the page still lists the file. Hidden forms are written
// outside the tables, and controls in the rows refer to them by id. The two POST handlers check
// the session, run their work and redirect with the outcome as a message. A token made by an add
// waits in the shared state until a rendering takes it out under the lock.
struct AccountRowFigures {
    bool available = false;
    bool totals_read = false;
    std::uint64_t bytes = 0;
    std::optional<std::string> newest_last_seen;
    std::uint64_t computers = 0;
};

// Gathers one account's figures so that partial failures stay visible. The available flag says
// that the registry could list the computers, totals_read that the size is known, and account_row
// uses the pair to tell no figures, an unknown size and a real size apart. With nothing serving,
// both stay false.
AccountRowFigures collect_account_rows(AdminState& st, const std::shared_ptr<const serve::ServeState>& serving,
                                       const std::string& id) {
    AccountRowFigures f;
    if (!serving) return f;
    auto folder = st.settings.serve.root / "accounts" / id;
    // An account without a folder counts as holding 0, and its store is not opened. Where the
    // folder is there but opening it or adding it up fails, totals_read stays false and the row
    // shows a question mark. A negative total is cut to 0, since the cast to unsigned would turn
    // -1 into an enormous number.
    if (platform::is_folder(folder).value_or(false)) {
        auto& chunks = serving->chunk_store;
        if (auto store = chunks.open_account(id)) {
            if (auto totals = account_totals(**store)) {
                f.totals_read = true;
                f.bytes = totals->bytes > 0 ? static_cast<std::uint64_t>(totals->bytes) : 0;
            }
        }
    } else {
        f.totals_read = true;
    }
    // When the computers cannot be listed, available stays false and the row shows dashes, even
    // for a size that was read above.
    auto devices = serving->registry->account_devices(id);
    if (!devices) return f;
    f.available = true;
    // Replaced computers are passed over, so the count and the newest time speak of the others.
    // Times are compared as text, which relies on stored times having one fixed form whose order
    // as text is their order in time.
    for (const auto& d : *devices) {
        if (d.superseded_by) continue;
        ++f.computers;
        if (d.last_seen && (!f.newest_last_seen || *d.last_seen >= *f.newest_last_seen)) f.newest_last_seen = d.last_seen;
    }
    return f;
}

// A feed that cannot be read gives an empty list rather than an error, so the page is still drawn,
// with no releases handed to the computer rows.
std::vector<Release> client_releases(const fs::path& home) {
    auto all = feed::read_releases(home);
    if (!all) return {};
    return feed::list_client_releases(*all);
}

// Holds what one walk over the accounts produces for three places on the page: hidden forms near
// the top, sections near the bottom, and the computer tables that account_row puts under the
// accounts. The map is keyed by the unescaped account id, so look it up with that and not with the
// escaped one.
struct AccountsSections {
    std::string forms, sections;
    std::map<std::string, std::string> computers_by_account;
};

// Falls back to the id when the overview does not have the account, so a row about an account that
// is gone still names it.
std::string account_display(const report::StoreOverview& o, const std::string& account) {
    for (const auto& a : o.accounts)
        if (a.id == account) return a.name;
    return account;
}

// Returns finished HTML, which requests_section appends as it is, so the times and a state not
// known here must be escaped in this function. A done request with 3 files and 1 failed reads "3
// files restored, 1 file could not be"; a failed count that is missing or 0 adds nothing.
std::string request_outcome(const RestoreRequestRow& r) {
    auto t = [](const std::optional<std::string>& v) {
        return escape_html(v ? time_words::stored_time_text(*v) : std::string());
    };
    auto files = [](std::int64_t n) { return n == 1 ? std::string("1 file") : std::to_string(n) + " files"; };
    if (r.state == "done") {
        std::string failed;
        if (r.failed && *r.failed != 0) failed = ", <span class=\"note\">" + files(*r.failed) + " could not be</span>";
        return "done " + t(r.finished) + " - " + files(r.files.value_or(0)) + " restored" + failed;
    }
    if (r.state == "taken") return "collected " + t(r.taken) + " - under way, or that computer stopped before saying";
    if (r.state == "failed") return "<span class=\"note\">failed</span> " + t(r.finished);
    if (r.state == "waiting") return "waiting for that computer to collect it";
    if (r.state == "refused") return "<span class=\"note\">refused by that computer</span> " + t(r.finished);
    if (r.state == "expired") return "never collected, and given up on";
    if (r.state == "withdrawn") return "withdrawn " + t(r.finished) + " by the computer that asked";
    return escape_html(r.state);
}

// One account's computer rows, under a heading per group once any computer has a group.
std::string computer_rows_of(const serve::ServeState& serving, const report::AccountOverview& a, std::string& forms,
                             const std::vector<Release>& clients) {
    auto computers = computers_in_order(a);
    bool grouped = std::any_of(computers.begin(), computers.end(),
                               [](const auto* c) { return c->group && !c->group->empty(); });
    std::string rows;
    if (grouped) {
        auto key = [](const report::ComputerOverview* c) { return c->group.value_or(""); };
        // Puts computers without a group last and sorts the others by group name, ignoring case.
        // When exactly one of the two names is empty, x goes first if y is the empty one. The sort
        // is stable, so computers of one group keep the overview's order.
        std::stable_sort(computers.begin(), computers.end(), [&](const auto* x, const auto* y) {
            std::string gx = key(x), gy = key(y);
            if (gx.empty() != gy.empty()) return gy.empty();
            return text::lower(gx) < text::lower(gy);
        });
    }
    // A heading is written when the group differs from that of the row before. Unset is not the
    // same as an empty name, so the first row gets a heading too. The span of 10 equals the ten
    // column headings that render_accounts_sections gives this table and must change with them.
    std::optional<std::string> previous;
    for (const auto* c : computers) {
        std::string g = c->group.value_or("");
        if (grouped && (!previous || *previous != g))
            rows += "<tr class=\"group\"><th colspan=\"10\">" + (g.empty() ? std::string("No group") : escape_html(g)) +
                    "</th></tr>\n";
        previous = g;
        render_computer_rows(rows, serving, a, *c, forms, false, clients);
    }
    return rows;
}

// The rows of one account's archives that may be waste, each with its removal form.
void waste_rows_of(const report::AccountOverview& a, const std::string& name_cell, std::string& forms,
                   std::string& waste_rows, std::int64_t& waste_bytes) {
    // Adds to forms, waste_rows and waste_bytes, which the caller shares between all accounts, so
    // nothing here may reset them. The name cell arrives as finished HTML and is not escaped
    // again.
    const std::string aid = escape_html(a.id);
    for (const auto& w : a.waste) {
        const std::string set = escape_html(w.archive.set_id);
        // The form stands outside the table, and the Remove button in the row finds it by the id
        // made of account and archive, so both places must build that id alike. The browser
        // submits it just when the word remove is typed exactly; a cancelled prompt submits
        // nothing.
        forms += "<form id=\"remove-archive-" + aid + "-" + set +
                 "\" method=\"post\" action=\"/accounts/remove-archive\" onsubmit=\"return prompt('This removes "
                 "the archive - every backup in it.  Nothing brings it back.  Type remove to go on:') === "
                 "'remove'\"><input type=\"hidden\" name=\"account\" value=\"" + aid +
                 "\"><input type=\"hidden\" name=\"set\" value=\"" + set + "\"></form>\n";
        waste_rows += "<tr><td>" + name_cell + "</td><td><code>" + set + "</code></td><td>" + escape_html(w.why) +
                      (w.computer ? " (" + escape_html(*w.computer) + ")" : "") + "</td><td>" +
                      std::to_string(w.archive.runs) + "</td><td>" +
                      escape_html(w.archive.last_run ? time_words::stamp_with_ago(*w.archive.last_run) : "?") +
                      "</td><td>" +
                      (w.archive.bytes ? text::size_words(static_cast<std::uint64_t>(std::max<std::int64_t>(*w.archive.bytes, 0)))
                                       : std::string("?")) +
                      "</td><td class=\"acts\"><button type=\"submit\" form=\"remove-archive-" + aid + "-" + set +
                      "\" class=\"restart\">Remove</button></td></tr>\n";
        // An archive of unknown size shows a question mark and is left out of the total: 300,
        // unknown and 200 add up to 500.
        if (w.archive.bytes) waste_bytes += *w.archive.bytes;
    }
}

// What is said of an account without a credential: what it still holds, or that it can be
// let go.
std::string credential_less_notice(const report::AccountOverview& a, std::string& forms) {
    // While computers or waste archives remain, the notice gives advice and no button. With both
    // lists empty, the form and the button that submits it are made together, tied by the same id.
    const std::string aid = escape_html(a.id);
    if (!a.computers.empty() || !a.waste.empty())
        return "<p class=\"warn\"><b>" + escape_html(a.name) +
               "</b> has no credential any more, so nothing can sign in to it - but its " +
               std::to_string(a.computers.size()) + " computer" + plural(a.computers.size()) +
               " and everything it stored are still here.  Add an account called " + escape_html(a.name) +
               " to give it back, or remove its computers and archives to let it go.</p>\n";
    forms += "<form id=\"let-go-" + aid +
             "\" method=\"post\" action=\"/accounts/let-go\" onsubmit=\"return confirm('Remove what is "
             "left of this account - its directory, holding nothing anybody could reach?')\"><input "
             "type=\"hidden\" name=\"account\" value=\"" + aid + "\"></form>\n";
    return "<p class=\"warn\"><b>" + escape_html(a.name) +
           "</b> has no credential and nothing left in it that anybody could reach: only its "
           "directory, with about " +
           text::size_words(static_cast<std::uint64_t>(std::max<std::int64_t>(a.bytes, 0))) +
           " of chunks nothing references.  <button type=\"submit\" form=\"let-go-" + aid +
           "\" class=\"restart\">Let it go</button></p>\n";
}

// An empty rows string means that no account had waste, and a sentence takes the table's place.
// The total is held at 0 or more before the cast to unsigned, as a negative sum would become a
// huge size.
std::string waste_section(const std::string& waste_rows, std::int64_t waste_bytes) {
    std::string s = "<h2>Archives that may be waste</h2>\n";
    if (waste_rows.empty()) return s + "<p>None: every archive belongs to a computer that is still backing up.</p>\n";
    s += "<p class=\"applies\">Archives whose computer was signed out, or replaced without taking them, or has not "
         "backed up for 30 days, or that no computer owns - holding " +
         text::size_words(static_cast<std::uint64_t>(std::max<std::int64_t>(waste_bytes, 0))) +
         " in all, counting a chunk shared between archives in each.  Retention thins their runs but never drops "
         "the newest, so they stay until somebody removes them; nothing here does.</p>\n";
    s += "<table>\n<tr><th>Account</th><th>Archive</th><th>Why</th><th>Runs</th><th>Last run</th><th>Holds</th>"
         "<th></th></tr>\n" + waste_rows + "</table>\n";
    return s;
}

// Names accounts through the overview, while the computer's label comes from the history entry
// itself.
std::string support_section(const serve::ServeState& serving, const report::StoreOverview& overview) {
    std::string s = "<h2>Support access</h2>\n<p class=\"applies\">Every computer of an account holds the account's "
                    "key, but a computer reads only its own backups.  Reading another's takes the account's own "
                    "sign-in, given on that computer, and lasts until it has gone unused for half an hour.  The store "
                    "cannot read any of it either way.</p>\n";
    std::vector<SupportAccessRow> support;
    if (auto h = serving.registry->support_history(25)) support = std::move(*h);
    if (support.empty()) return s + "<p>It has not been asked for or refused.</p>\n";
    s += "<table>\n<tr><th>When</th><th>Account</th><th>Computer</th><th>What</th><th>Ended</th><th>Reads</th></tr>\n";
    for (const auto& r : support) {
        // Entries that are not grants show their escaped detail as the reason and leave the reads
        // column blank. The text built here is HTML already, so it goes into the row without a
        // second escape.
        bool granted = r.kind == "granted";
        std::string what = granted ? std::string("access given")
                                   : "<span class=\"note\">refused</span> " + escape_html(r.detail.value_or(""));
        // An end that has a reason shows both, access granted and not ended is in force, and the
        // cell stays blank otherwise, as for a refusal without an end.
        std::string ended;
        if (r.ended && r.ended_why)
            ended = escape_html(time_words::stamp_with_ago(*r.ended)) + " - " + escape_html(*r.ended_why);
        else if (!r.ended && granted)
            ended = "in force";
        s += "<tr><td>" + escape_html(time_words::stamp_with_ago(r.began)) + "</td><td>" +
             escape_html(account_display(overview, r.account)) + "</td><td>" + escape_html(r.label) + "</td><td>" +
             what + "</td><td>" + ended + "</td><td>" + (granted ? std::to_string(r.reads) : std::string()) +
             "</td></tr>\n";
    }
    return s + "</table>\n";
}

// Takes the requests from the registry and the account names from the overview. Both computer
// labels come with the request, so they need no look-up here.
std::string requests_section(const serve::ServeState& serving, const report::StoreOverview& overview) {
    std::string s = "<h2>Restore requests</h2>\n<p class=\"applies\">Somebody with support access can ask another of "
                    "the account's computers to restore files to itself from that computer's own backups.  What was "
                    "asked for is sealed under the account's key, so the store passes it on unread; it shows only who "
                    "asked, of which computer, and what that computer said came of it.</p>\n";
    std::vector<RestoreRequestRow> requests;
    if (auto r = serving.registry->recent_restore_requests(25)) requests = std::move(*r);
    if (requests.empty()) return s + "<p>None has been made.</p>\n";
    s += "<table>\n<tr><th>When</th><th>Account</th><th>Asked by</th><th>Of</th><th>What came of it</th></tr>\n";
    for (const auto& r : requests)
        s += "<tr><td>" + escape_html(time_words::stamp_with_ago(r.created)) + "</td><td>" +
             escape_html(account_display(overview, r.account)) + "</td><td>" + escape_html(r.from_label) +
             "</td><td>" + escape_html(r.to_label) + "</td><td>" + request_outcome(r) + "</td></tr>\n";
    return s + "</table>\n";
}

// Walks the overview once and sorts the results into the places the page needs them. If the store
// cannot be looked over, its error is returned in words, and the page prints that instead of the
// sections. The group datalist opens the forms string and the forms of the accounts follow it.
Worded<AccountsSections> render_accounts_sections(AdminState& st, const serve::ServeState& serving) {
    auto& chunks = serving.chunk_store;
    auto overview = report::look_over_store(st.settings.serve.root, *serving.accounts, chunks, *serving.registry,
                                            st.settings.report_quiet_after_days, false);
    if (!overview) return tl::unexpected(store_error_text(overview.error()));
    AccountsSections out;
    out.forms = group_datalist(serving);
    // Read once ahead of the loop and shared by the accounts, so the feed is not read again for
    // each of them.
    auto clients = client_releases(st.home);

    std::string credential_less, waste_rows;
    std::int64_t waste_bytes = 0;
    for (const auto& a : overview->accounts) {
        // Escaped once here and then used as finished HTML in the waste table, where the added
        // note shows that the account cannot sign in.
        std::string name_cell = escape_html(a.name);
        if (!a.has_credential) name_cell += " <span class=\"note\">no credential</span>";
        std::string rows = computer_rows_of(serving, a, out.forms, clients);
        waste_rows_of(a, name_cell, out.forms, waste_rows, waste_bytes);
        if (!a.has_credential) credential_less += credential_less_notice(a, out.forms);
        // A table for an account with a credential is kept for its row in the main list; without
        // one, the table follows the notice in the section for such accounts. An account with no
        // computer rows gets no table, which account_row sees as a missing key.
        if (!rows.empty()) {
            std::string table = "<table class=\"computers\">\n<tr><th></th><th>Computer</th><th>Group</th><th>Enrolled"
                                "</th><th>Last backup</th><th>Standing</th><th>Ostrel</th><th>Archives</th><th>State"
                                "</th><th></th></tr>\n" + rows + "</table>\n";
            if (a.has_credential)
                out.computers_by_account[a.id] = std::move(table);
            else
                credential_less += table;
        }
    }

    auto& s = out.sections;
    if (!credential_less.empty()) s += "<h2>Accounts without a credential</h2>\n" + credential_less;
    s += waste_section(waste_rows, waste_bytes);
    s += support_section(serving, *overview);
    s += requests_section(serving, *overview);
    return out;
}

// Gives the reason why a letter cannot go to this name, or nothing when it can. account_row asks
// for its button, and add_dialog asks with an empty name for its checkbox, as no name has been
// typed yet.
std::optional<std::string> welcome_problem(const AdminState& st, std::string_view name) {
    return letters::address_problem_text(st.settings.serve, st.settings.mail.has_value(), name);
}

// The inputs and buttons in the row belong to the save, remove and welcome forms that
// render_accounts_page writes above the table, so the ids built here must match those. A null
// sections means the store is not serving or could not be asked, and the row then has no computers
// to unfold.
std::string account_row(AdminState& st, const accounts::AccountSummary& a, const AccountRowFigures& f,
                        const AccountsSections* sections) {
    const std::string id = escape_html(a.id);
    std::string filed = a.id != a.name ? "<div class=\"help\">filed under " + id + "</div>" : "";
    std::string plan;
    auto now = SystemClock::instance().seconds_since_1970();
    // This text becomes the value of the quota field, which is posted back on Save. An account
    // without quota, expiry or suspension leaves it empty, so the placeholder says unlimited.
    if (a.quota_bytes) {
        plan = accounts::plan_words(a, now);
    } else if (a.expires || a.suspended) {
        // With no quota the words may open with "unlimited, ", which is 11 characters long. It is
        // cut off so that the rest stands alone: "unlimited, lapsed" would become "lapsed".
        plan = accounts::plan_words(a, now);
        while (plan.starts_with("unlimited, ")) plan.erase(0, 11);
    }
    // A dash means there are no figures, a question mark that the computers were listed but the
    // size was not read. As the dash is an HTML entity, this string is appended without escaping.
    std::string holds = !f.available ? std::string("&ndash;") : f.totals_read ? text::size_words(f.bytes) : "?";
    bool has_table = sections && sections->computers_by_account.contains(a.id);
    std::string computers;
    if (!f.available) {
        computers = "&ndash;";
    } else if (f.computers == 0) {
        computers = "none yet";
    } else {
        // With 2 computers and a maximum of 5 this reads "2 of 5"; without a maximum it is just
        // the count.
        computers = std::to_string(f.computers);
        if (a.max_computers) computers += " of " + std::to_string(*a.max_computers);
        if (f.newest_last_seen) {
            // Shows the date on the local clock. A time that does not parse falls back to its
            // first 10 characters, which in year-month-day form are the whole date; a shorter text
            // is taken whole.
            auto t = time_words::parse_stored_time(*f.newest_last_seen);
            std::string when = t ? time_words::local_clock(*t).date : f.newest_last_seen->substr(0, 10);
            computers += ", last backup " + escape_html(when);
        }
        // The count becomes a button just when there is a table to unfold. The id sits in a
        // JavaScript string inside an HTML attribute and needs an escape for both layers: the
        // browser decodes the attribute before it runs the script, and a quote restored by that
        // would end the string early.
        if (has_table)
            computers = "<button type=\"button\" class=\"link\" onclick=\"toggleComputers('" + text::escape_js_html(a.id) +
                        "')\">" + computers + "</button>";
    }
    std::string welcome;
    // A letter that cannot go still shows its button, disabled, with the reason as its tooltip.
    if (auto problem = welcome_problem(st, a.name))
        welcome = " <button type=\"button\" class=\"link\" disabled title=\"No welcome letter: " + escape_html(*problem) +
                  "\">Welcome letter</button>";
    else
        welcome = " <button type=\"submit\" form=\"welcome-" + id + "\" class=\"link\" title=\"Send the welcome letter: "
                  "how to sign in, without the password\">Welcome letter</button>";
    std::string row = "<tr><td><b><a href=\"/account?id=" + encode_for_query(a.id) + "\">" + escape_html(a.name) +
                      "</a></b>" + filed + "</td><td>" + escape_html(accounts::credential_kinds_words(a)) +
                      "<br><input type=\"password\" name=\"password\" form=\"save-" + id +
                      "\" placeholder=\"new password\" size=\"14\" autocomplete=\"new-password\"></td><td><input "
                      "name=\"quota\" form=\"save-" + id + "\" value=\"" + escape_html(plan) +
                      "\" placeholder=\"unlimited\" size=\"9\"><div class=\"help\">gigabytes, unlimited, or lapsed</div>"
                      "</td><td>" + holds + "</td><td>" + computers + "</td><td><input name=\"note\" form=\"save-" + id +
                      "\" value=\"" + escape_html(a.note) + "\" size=\"18\"></td><td class=\"acts\"><button "
                      "type=\"submit\" form=\"save-" + id + "\">Save</button> <button type=\"submit\" form=\"remove-" +
                      id + "\" class=\"restart\">Remove</button>" + welcome + "</td></tr>\n";
    // This row starts hidden and is opened by toggleComputers, which compares data-account with
    // the id in the button. The span of 7 equals the column headings of the accounts table.
    // has_table implies that sections is set and the key is there, so at() cannot throw.
    if (has_table)
        row += "<tr class=\"computers-of\" data-account=\"" + id + "\" hidden><td colspan=\"7\">" +
               sections->computers_by_account.at(a.id) + "</td></tr>\n";
    return row;
}

// The dialog is in the page from the start and stays closed until a script opens it. The opening
// button, the Cancel button and kAddDialogKeeps look it up by the id "add", and kAddDialogKeeps
// stores what was typed under the names of the fields, so neither can be renamed here alone.
std::string add_dialog(AdminState& st) {
    std::string out =
        "<dialog id=\"add\">\n<h2>Add an account</h2>\n<form method=\"post\" action=\"/accounts/add\">\n"
        "<p><label for=\"add-name\">Name</label> <input name=\"name\" id=\"add-name\" size=\"32\" required><br><span "
        "class=\"help\">" + std::string(accounts::kAccountNameHelp) + ".</span></p>\n"
        "<p><label for=\"add-password\">Password</label> <input type=\"password\" name=\"password\" id=\"add-password\" "
        "autocomplete=\"new-password\"> <label for=\"add-again\">Again</label> <input type=\"password\" name=\"again\" "
        "id=\"add-again\" autocomplete=\"new-password\"></p>\n"
        "<p><label class=\"plain\"><input type=\"checkbox\" name=\"token\" value=\"1\"> An enrollment token instead of a "
        "password - made here and shown once, for a fleet where nobody types a password</label></p>\n"
        "<p><label for=\"add-quota\">Plan</label> <input name=\"quota\" id=\"add-quota\" size=\"12\" "
        "placeholder=\"unlimited\"><br><span class=\"help\">Gigabytes, or 1.5 TB, or unlimited.  Counted across every "
        "computer on the account.</span></p>\n"
        "<p><label for=\"add-note\">Note</label> <input name=\"note\" id=\"add-note\"><br><span class=\"help\">For whoever "
        "reads the file.</span></p>\n";
    if (auto problem = welcome_problem(st, ""))
        out += "<p><label><input type=\"checkbox\" disabled> Send a welcome letter</label><br><span class=\"help\">Not "
               "offered: " + escape_html(*problem) + ".  The letter tells the person how to sign in, without the "
               "password.</span></p>\n";
    else
        out += "<p><label class=\"plain\"><input type=\"checkbox\" name=\"welcome\" value=\"1\" checked> Send a welcome "
               "letter to the name above, when it is an email address: how to sign a computer in - the store's "
               "address, the account's name, where Ostrel comes from, the certificate to expect; never the "
               "password</label><br><span class=\"help\">Its wording is on the Notifications page.  It can be sent again "
               "from the account's row.</span></p>\n";
    out += "<p><button type=\"submit\">Add the account</button> <button type=\"button\" class=\"link\" "
           "onclick=\"document.getElementById('add').close()\">Cancel</button></p>\n</form>\n</dialog>\n";
    return out;
}

// The button for all accounts first looks whether a row is hidden: if so it shows them all,
// otherwise it hides them all. With three rows and one of them open, the first click opens the
// other two and the second closes all three. The onclick attributes written above call both
// functions by name.
constexpr std::string_view kAccountsScript =
    "<script>\nfunction toggleComputers(id) {\n  document.querySelectorAll('tr.computers-of').forEach(function (r) {\n"
    "    if (r.dataset.account === id) r.hidden = !r.hidden;\n  });\n}\nfunction toggleAllComputers() {\n"
    "  var rows = Array.prototype.slice.call(document.querySelectorAll('tr.computers-of'));\n"
    "  var show = rows.some(function (r) { return r.hidden; });\n"
    "  rows.forEach(function (r) { r.hidden = !show; });\n}\n</script>\n";

// A refused add comes back as a redirect to this page; the dialog opens again with what was
// typed and the refusal in it. What is kept lives in this tab's session storage for one page
// load, and never holds a password: those fields come back empty.
constexpr std::string_view kAddDialogKeeps =
    "<script>\n(function () {\n  var dialog = document.getElementById('add');\n"
    "  var form = dialog.querySelector('form');\n  var kept = null;\n"
    "  try {\n    kept = JSON.parse(sessionStorage.getItem('ostrel-add') || 'null');\n"
    "    sessionStorage.removeItem('ostrel-add');\n  } catch (e) { kept = null; }\n"
    "  var typed = function (i) { return i.name && i.type !== 'password' && i.type !== 'hidden'; };\n"
    "  form.addEventListener('submit', function () {\n    var v = {};\n"
    "    form.querySelectorAll('input').forEach(function (i) {\n"
    "      if (typed(i)) v[i.name] = i.type === 'checkbox' ? i.checked : i.value;\n    });\n"
    "    try { sessionStorage.setItem('ostrel-add', JSON.stringify({ at: Date.now(), fields: v })); } catch (e) {}\n"
    "  });\n"
    "  if (!kept || !kept.fields || !(Date.now() - kept.at < 600000) || !/[?&]error=/.test(location.search)) return;\n"
    "  form.querySelectorAll('input').forEach(function (i) {\n"
    "    if (!typed(i) || i.disabled || !(i.name in kept.fields)) return;\n"
    "    if (i.type === 'checkbox') i.checked = kept.fields[i.name] === true;\n"
    "    else i.value = String(kept.fields[i.name]);\n  });\n"
    "  document.querySelectorAll('main > p.warn').forEach(function (p) {\n"
    "    if (p.textContent.indexOf('Not done: ') === 0) dialog.insertBefore(p.cloneNode(true), form);\n  });\n"
    "  dialog.showModal();\n})();\n</script>\n";

// Reads the accounts file whether or not the store is serving, so accounts can still be listed and
// added without it. Failures of the file and of the store are worded separately and neither stops
// the rest of the page, which ends with the dialog, its scripts and the tail in each case.
std::string render_accounts_page(AdminState& st, const AccountsQuery& q) {
    auto serving = serving_store(st);
    const auto& path = st.settings.serve.accounts;
    std::string out(page_head());
    out += who_line(st);
    out += page_heading(st.settings, " accounts");
    out += render_nav("accounts");
    out += "<p class=\"where\">Who may back up to this store, as written in <code>" + escape_html(path.string()) +
           "</code>.  The store reads the file again within five seconds of a change, so nothing here needs a "
           "restart.</p>\n";
    if (serving) {
        // What is listed below is the file as it stands; what signs in is the last reading that
        // passed its checks.
        if (auto trouble = serving->accounts->accounts_trouble())
            out += "<p class=\"warn\">The file is broken, so the last good reading of it is still in effect: " +
                   escape_html(*trouble) + ".  Mend it, and the store takes it up within five seconds.</p>\n";
    }
    // kAddDialogKeeps looks for a warning paragraph whose text begins with exactly "Not done: "
    // and copies it into the reopened dialog, so the class and the wording must stay as that
    // script expects.
    if (q.error) out += "<p class=\"warn\">Not done: " + escape_html(*q.error) + "</p>\n";
    if (q.ok) out += "<p class=\"good\">" + escape_html(*q.ok) + "</p>\n";

    std::optional<std::pair<std::string, std::string>> added;
    {
        // Reading the token and emptying the slot are one step under the lock, so two pages
        // rendered at the same moment cannot both show it. The lock ends with this block, before
        // the longer work of looking over the store.
        std::lock_guard lock(st.token_lock);
        added = std::exchange(st.added_token, std::nullopt);
    }
    if (added)
        out += "<div class=\"good\"><p>Added <b>" + escape_html(added->first) +
               "</b>.  Its enrollment token, shown this once - copy it now:</p><p><code class=\"token\">" +
               escape_html(added->second) +
               "</code></p><p>Whoever sets up a computer types it with the account's name.  Only its hash is in the "
               "file; if it is lost, remove the account and add it again, and what it stored is still there.</p></div>\n";

    // Has three states that are told apart again near the end: unset when nothing is serving, an
    // error when the store could not be asked, and otherwise the sections. The forms are printed
    // at once and the sections after the accounts table.
    std::optional<Worded<AccountsSections>> sections;
    if (serving) {
        sections = render_accounts_sections(st, *serving);
        if (*sections) out += (*sections)->forms;
    }
    out += "<p><button type=\"button\" onclick=\"document.getElementById('add').showModal()\">Add an account</button> "
           "<button type=\"button\" class=\"link\" onclick=\"toggleAllComputers()\">Show or hide every account's "
           "computers</button></p>\n";

    auto list = accounts::list_accounts(path);
    if (!list) {
        out += "<p class=\"warn\">The file could not be read: " + escape_html(list.error().message()) + "</p>\n";
    } else if (list->empty()) {
        out += "<p>No accounts yet, so nothing can sign in.  Add one with the button above.</p>\n";
    } else {
        // Writes a save, a remove and a welcome form for each account ahead of the table, because
        // an HTML form cannot be wrapped around the cells of a table row. The controls in the row
        // join them through their form attribute. What is posted is the account's id, not its
        // name.
        for (const auto& a : *list) {
            const std::string id = escape_html(a.id);
            out += "<form id=\"save-" + id + "\" method=\"post\" action=\"/accounts/update\"><input type=\"hidden\" "
                   "name=\"id\" value=\"" + id + "\"></form>\n<form id=\"remove-" + id +
                   "\" method=\"post\" action=\"/accounts/remove\" onsubmit=\"return confirm('Remove this account?  "
                   "Nothing will be able to sign in as it.  What it stored stays.')\"><input type=\"hidden\" "
                   "name=\"id\" value=\"" + id + "\"></form>\n<form id=\"welcome-" + id +
                   "\" method=\"post\" action=\"/accounts/welcome\"><input type=\"hidden\" name=\"id\" value=\"" + id +
                   "\"></form>\n";
        }
        out += "<p class=\"applies\">An account's computers are under its row: click the count.  Every computer that "
               "has signed in is there, with whether it may still back up; a replaced computer folds under the one "
               "that took it over.  Signing one out refuses its credential from then on - for a computer that was "
               "stolen, or left the household or the office - and deletes nothing: its archives wait, and signing in "
               "again on it, choosing that it replaces itself, gives them back.</p>\n";
        out += "<table>\n<tr><th>Account</th><th>Signs in with</th><th>Plan</th><th>Holds</th><th>Computers</th>"
               "<th>Note</th><th></th></tr>\n";
        // The first star opens the optional and the second the result inside it, so the address is
        // that of the sections themselves. In the other two states the rows get null.
        const AccountsSections* s = sections && *sections ? &**sections : nullptr;
        for (const auto& a : *list) out += account_row(st, a, collect_account_rows(st, serving, a.id), s);
        out += "</table>\n";
    }

    // Keep the serving test first: the one after it reads the optional without asking whether it
    // is set, which holds because sections is filled whenever the store is serving.
    if (!serving)
        out += "<p class=\"applies\">What each account holds, its computers, and anything left here with no credential "
               "are shown while the store is serving.</p>\n";
    else if (!*sections)
        out += "<p class=\"warn\">The store could not be asked about its computers: " + escape_html(sections->error()) +
               "</p>\n";
    else
        out += (*sections)->sections;
    // The dialog must come before kAddDialogKeeps, which runs as soon as the browser reaches it
    // and looks the dialog up; the warnings it copies are in the page by then as well. It puts
    // typed values back just when they are less than 600000 milliseconds, or ten minutes, old and
    // the address carries an error.
    out += add_dialog(st);
    out += kAccountsScript;
    out += kAddDialogKeeps;
    out += "<p class=\"foot\">The same from the command line: <code>ostrel-store accounts list | add | set-password | "
           "set-quota | set-note | remove</code>.  Removing an account takes only its credentials: what it stored stays "
           "where it is, and adding an account of the same name gives it back.</p>\n";
    out += kPageTail;
    return out;
}

}  // namespace

Task<Response> admin_accounts_page(AdminStatePtr st, Request& req) {
    auto q = read_query<AccountsQuery>(req);
    if (!q) co_return std::move(q.error());
    // Must stay ahead of the rendering, which empties the token slot: a request without a session
    // would otherwise use up a token that can be shown just once.
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    co_return html_page(render_accounts_page(*st, *q));
}

// Reports failure as a sentence too, so that admin_add_account can append the result to its own
// message. admin_welcome_account tells failure from success by the phrases "No welcome letter" and
// "could not be sent", so rewording them here changes which redirect it picks.
Task<std::string> send_welcome_letter(AdminStatePtr st, std::string name) {
    const auto& mail_now = st->settings.mail;
    if (!mail_now) co_return "  No welcome letter went: no mail server is set under [mail].";
    // The job holds its own copies of the settings and the name, so it does not read the shared
    // state while it runs. The mail settings are copied out of an optional, which is why the
    // missing case returned above.
    auto job = [serve = st->settings.serve, mail = *mail_now, name] {
        return run_job([&] {
            return letters::send_welcome_letter_job(serve, mail, name, [](const fs::path& p) {
                return tls::certificate_fingerprint(p);
            });
        });
    };
    auto sent = co_await http::blocking(job);
    // There are two layers of result: the outer one fails when run_job caught an exception, the
    // inner one when the letter itself could not be sent. The inner one may be looked at just when
    // the outer one holds a value.
    if (!sent) co_return "  The welcome letter could not be sent: " + sent.error() + ".";
    if (!*sent) co_return "  The welcome letter could not be sent: " + sent->error() + ".  The Notifications page has it.";
    co_return "  A welcome letter went to " + name + ".";
}

// Checks form, session, plan and password in turn, and each refusal returns before anything has
// changed. Then the blocking job adds the account, the token is put aside, and the addition is
// logged and notified. The letter comes last; if it fails, the account stays and the message says
// so.
Task<Response> admin_add_account(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<AddAccountForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);

    auto plan = accounts::parse_quota(f->quota);
    if (!plan) co_return redirect_accounts_error(plan.error());
    std::optional<std::string> password;
    // The test for an empty password comes first because two empty fields would pass as equal.
    // With the token box ticked both fields are ignored and password stays unset, which later
    // tells add_password_account that none was given.
    if (!f->token) {
        if (f->password.empty()) co_return redirect_accounts_error("Choose a password, or tick the box for a token.");
        if (f->password != f->again) co_return redirect_accounts_error("The two passwords differ.");
        password = f->password;
    }
    // Captures copies, so the job does not depend on the form. The view named given points into
    // the job's own copy of the password and stays unset when a token is wanted; an empty view
    // would mean an empty password instead.
    auto job = [path = st->settings.serve.accounts, name = f->name, password, note = f->note,
                quota = *plan] {
        return run_job([&] {
            std::optional<std::string_view> given;
            if (password) given = *password;
            return accounts::add_password_account(path, name, given, note, quota);
        });
    };
    auto added = co_await http::blocking(job);
    // First comes a job ended by an exception, then a refusal by add_password_account, whose
    // message is shown as it stands.
    if (!added) co_return redirect_accounts_error("the account could not be added: " + added.error());
    if (!*added) co_return redirect_accounts_error((*added).error().message());
    const auto& a = **added;
    // The block releases the lock before the co_await further down, since a mutex held across a
    // suspension might be unlocked on another thread. The token has to be in its slot before the
    // redirect goes out, as the page it leads to takes it from there.
    if (a.token) {
        std::lock_guard lock(st->token_lock);
        st->added_token = std::make_pair(a.name, *a.token);
    }
    // The name was typed into a form, so control characters such as line breaks are escaped to
    // keep them from breaking up the log.
    log_target("ostrel_store::admin")->info("the account {} was added from the settings page", text::escape_controls(a.name));
    notify::notify(config::NotifyEvent::account_added, a.name,
                   a.name + " was added from the settings page, filed under " + a.folder + ".");
    std::string welcome;
    if (f->welcome) welcome = co_await send_welcome_letter(st, a.name);
    // The letter's sentence starts with two spaces and so follows the full stop directly. Without
    // a letter, welcome is empty and adds nothing.
    co_return redirect_accounts_ok("Added " + a.name + accounts::quota_phrase(*plan) + "." + welcome);
}

// The form carries just the id, and the name the letter goes to is looked up in the accounts file.
// A page left open since the account was removed thus ends in an error and not in a letter.
Task<Response> admin_welcome_account(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<AccountIdForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto list = accounts::list_accounts(st->settings.serve.accounts);
    if (!list) co_return redirect_accounts_error("There is no such account.");
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& a) { return a.id == f->id; });
    if (it == list->end()) co_return redirect_accounts_error("There is no such account.");
    std::string outcome = co_await send_welcome_letter(st, it->name);
    // Takes off the leading spaces, which are meant for a sentence that follows another. The npos
    // case is caught first because substr throws when the start lies past the end of the text.
    auto start = outcome.find_first_not_of(' ');
    outcome = start == std::string::npos ? std::string() : outcome.substr(start);
    if (outcome.find("could not be sent") != std::string::npos || outcome.find("No welcome letter") != std::string::npos)
        co_return redirect_accounts_error(outcome);
    co_return redirect_accounts_ok(outcome);
}

}  // namespace ostrel::admin
