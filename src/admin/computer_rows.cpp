// One table row per computer, as the Accounts and Computers pages show them. Forms cannot sit
// inside table rows, so every control names a hidden form by its `form` attribute and the
// forms go to a separate buffer the page writes before its tables.

#include <algorithm>

#include "admin/accounts.h"
#include "admin/shell.h"
#include "dashboard/dashboard.h"
#include "json/json.h"
#include "letters/letters.h"
#include "records/version.h"
#include "report/overview.h"
#include "serve/state.h"
#include "text/html.h"
#include "text/plural.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::admin {

using text::encode_for_query;
using text::escape_html;

namespace {

// The floor for go-back offers and for the hint in refused_note. The sentences in refused_note
// spell the same number out by hand, so a change here has to be made there too.
constexpr std::string_view kOldestClient = "1.0.19";

// A version that does not read orders below every one that does.
bool version_less(std::string_view a, std::string_view b) {
    // The test on b comes first, so two versions that do not read are not less than each other. A
    // sort needs that: nothing may order before itself.
    auto va = parse_version(a), vb = parse_version(b);
    if (!vb) return false;
    if (!va) return true;
    return *va < *vb;
}

using text::plural;

}  // namespace

// The id `groups` is what the group inputs of group_cell_of name in their `list` attribute, so a
// page showing those rows needs this list once. When the registry cannot give the groups, the list
// is written empty and the inputs still take typed text.
std::string group_datalist(const serve::ServeState& serving) {
    std::string out = "<datalist id=\"groups\">";
    if (auto groups = serving.registry->computer_groups())
        for (const auto& g : *groups) out += "<option value=\"" + escape_html(g) + "\">";
    out += "</datalist>\n";
    return out;
}

// Strictly older than what the computer runs, and not below the floor. For a computer on 1.0.22,
// releases 1.0.21 and 1.0.19 pass, while 1.0.22 itself and 1.0.18 do not. If either version does
// not read, the answer is no.
bool may_go_back_to(std::string_view computer_version, const Release& release) {
    auto r = parse_version(release.version), c = parse_version(computer_version), floor = parse_version(kOldestClient);
    return r && c && *r < *c && !(*r < *floor);
}

// Keeps the order of `clients`; go_back_choice does its own sorting afterwards.
std::vector<Release> older_releases_served(const std::vector<Release>& clients, std::string_view computer_version) {
    std::vector<Release> out;
    for (const auto& r : clients)
        if (may_go_back_to(computer_version, r)) out.push_back(r);
    return out;
}

// The option's value is the file name, which is what the form posts as `file`; the version is only
// what the reader sees.
std::string release_options(const std::vector<Release>& releases) {
    std::string out;
    for (const auto& r : releases)
        out += "<option value=\"" + escape_html(r.file) + "\">" + escape_html(r.version) + "</option>";
    return out;
}

// The pointers lead into account.computers, so the account must outlive the list and its computers
// must not be added to or moved meanwhile. A computer left out here can still be named under
// another one by took_over_lines.
std::vector<const report::ComputerOverview*> computers_in_order(const report::AccountOverview& account) {
    std::vector<const report::ComputerOverview*> out;
    for (const auto& c : account.computers)
        if (report::has_no_known_successor(account, c)) out.push_back(&c);
    return out;
}

namespace {

// What every cell of one computer's row needs to know of it.
struct RowOf {
    // A reference, so a RowOf lives no longer than the overview it was made from.
    const report::ComputerOverview& c;
    // Exactly one of the three is true, as render_computer_rows works them out; a computer both
    // replaced and signed out counts as replaced.
    bool replaced, signed_out, current;
    // Both ids are already HTML-escaped and go into attributes as they are. Escaping them again
    // would spoil them, and a URL needs the raw id through encode_for_query instead.
    std::string dev, acct;
};

// The sign-out form of a current computer, else the removal form.
std::string standing_form(const RowOf& row) {
    // The form ids made here, `revoke-` or `remove-computer-` plus the device, must match the
    // `form` attribute of the action button in render_computer_rows, or the button submits
    // nothing.
    const auto& dev = row.dev;
    const auto& acct = row.acct;
    if (row.current)
        return "<form id=\"revoke-" + dev +
               "\" method=\"post\" action=\"/accounts/revoke\"" + text::inline_handler("onsubmit", "return confirm('Sign this computer out of "
               "the store?  Its next backup is refused.  Nothing is deleted, and signing in again on it as its own "
               "replacement gives its archives back.')") + "><input type=\"hidden\" name=\"account\" value=\"" +
               acct + "\"><input type=\"hidden\" name=\"device\" value=\"" + dev + "\"></form>\n";
    // The label travels in `data-label` and not inside the script text, so quotes in a name cannot
    // break the handler. The browser undoes the HTML escaping, so the typed name is compared with
    // the plain label. Cancelling the prompt gives null, which is not equal to it, and the form is
    // not sent.
    return "<form id=\"remove-computer-" + dev +
           "\" method=\"post\" action=\"/accounts/remove-computer\" data-label=\"" + escape_html(row.c.label) + "\"" +
           text::inline_handler("onsubmit",
                                "return prompt('This removes the computer, the ones it took over from, and every "
                                "archive they still own - every backup in them.  Nothing brings them back.  Type its "
                                "name to go on:') === this.dataset.label") +
           "><input type=\"hidden\" name=\"account\" value=\"" + acct +
           "\"><input type=\"hidden\" name=\"device\" value=\"" + dev + "\"></form>\n";
}

std::string presence_dot(const RowOf& row, const dashboard::ComputerContact& contact) {
    // The row still has its presence cell; for a computer replaced or signed out it just stays
    // empty.
    if (!row.current) return {};
    std::string cls, title;
    switch (contact.state) {
        case dashboard::ContactState::Online:
            cls = "on";
            title = "online: heard from " + time_words::ago_words(contact.heard.value_or(0));
            break;
        case dashboard::ContactState::Offline:
            cls = "off";
            title = "offline: last heard from " + time_words::ago_words(contact.heard.value_or(0));
            break;
        case dashboard::ContactState::Unknown:
            cls = "unknown";
            title = "not heard from since the store started";
            break;
    }
    return "<span class=\"dot " + cls + "\" title=\"" + escape_html(title) + "\"></span>";
}

std::string took_over_lines(const report::AccountOverview& account, const report::ComputerOverview& c) {
    std::string took_over;
    // One line for each computer in the replacement chain, in the order the chain gives them; one
    // with no replacement date gets a question mark in its title.
    for (const auto* before : report::replacement_chain(account, c))
        took_over += "<div class=\"help when\" title=\"replaced on " +
                     escape_html(before->superseded_at ? time_words::stamp_with_ago(*before->superseded_at) : "?") +
                     "\">took over from " + escape_html(before->label) + "</div>";
    return took_over;
}

std::string group_cell_of(const RowOf& row, std::string& forms) {
    const auto& c = row.c;
    const auto& dev = row.dev;
    // A computer no longer current shows its group as plain text and adds no form, so nothing on
    // its row can change the group.
    if (!row.current) return "<td class=\"help\">" + escape_html(c.group.value_or("")) + "</td>";
    // The form itself holds only the device. The text field, the checkbox and the button in the
    // cell join it by its id.
    forms += "<form id=\"group-" + dev + "\" method=\"post\" action=\"/computers/group\"><input type=\"hidden\" "
             "name=\"device\" value=\"" + dev + "\"></form>\n";
    // A browser leaves an unticked checkbox out of the post, so `support` arrives as 1 or not at
    // all.
    return "<td><input class=\"group\" name=\"group\" form=\"group-" + dev +
           "\" list=\"groups\" value=\"" + escape_html(c.group.value_or("")) +
           "\" placeholder=\"no group\" title=\"a client, a department, a site - support access reaches the "
           "computers in the same group\"> <span class=\"help\" title=\"a support computer's support access "
           "reaches every group: for the machine of whoever helps people across the account\"><input "
           "type=\"checkbox\" name=\"support\" value=\"1\" form=\"group-" + dev + "\"" +
           (c.support_computer ? " checked" : "") + "> support</span> <button type=\"submit\" form=\"group-" +
           dev + "\" class=\"link\">Save</button></td>";
}

std::string account_cell_of(const report::AccountOverview& account, bool show_account) {
    // Returns no cell at all, not an empty one, so the table's heading must leave the account
    // column out under the same condition.
    if (!show_account) return {};
    return "<td><a href=\"/account?id=" + encode_for_query(account.id) + "\">" + escape_html(account.name) + "</a>" +
           (account.has_credential ? "" : " <span class=\"note\">no credential</span>") + "</td>";
}

std::string standing_words(const RowOf& row, const dashboard::ComputerContact& contact) {
    if (!row.current) return {};
    letters::ContactSummary summary;
    summary.total = contact.archives;
    summary.fresh = contact.recent_archives;
    // `known` tells a missing last run apart from a real time; the 0 put in `freshest` below is
    // only a filler when it is false.
    summary.known = contact.ran.has_value();
    summary.freshest = contact.ran.value_or(0);
    std::string words = letters::archive_currency_words(summary);
    // Splits at the first dash only: "A - B - C" shows A and puts "B - C" in the title, the 3
    // skipping the dash and its two spaces. Escaping comes after the cut, so no entity can be
    // split.
    auto dash = words.find(" - ");
    if (dash != std::string::npos)
        return "<span title=\"" + escape_html(words.substr(dash + 3)) + "\">" + escape_html(words.substr(0, dash)) +
               "</span>";
    return escape_html(words);
}

// The note of a computer turned away for its version.
std::string refused_note(const report::ComputerOverview& c, const Release* newest) {
    std::uint64_t days = c.refused_days.value_or(0);
    // The hint appears when no release is served or the newest one reads as older than the floor:
    // 1.0.18 brings it, 1.0.19 does not. Without the parse check a version that does not read
    // would order below the floor and bring the hint as well.
    bool hint = !newest || (parse_version(newest->version) && version_less(newest->version, kOldestClient));
    return "<div class=\"note\" title=\"turned away since " + escape_html(c.refused_since.value_or("?")) +
           ": this store serves Ostrel 1.0.19 and newer\">needs Ostrel 1.0.19 - refused for " + std::to_string(days) +
           " day" + plural(days) + (hint ? "; put a release that new in the releases folder" : "") + "</div>";
}

// What became of the update last asked of the computer, when it failed or is under way.
std::string update_note(const DeviceUpdateRow& update) {
    if (update.state == "failed")
        return "<div class=\"note\" title=\"" + escape_html(update.said) + "\">update to " +
               escape_html(update.version) + " failed</div>";
    // Stays 0 when the stored time does not read or is not in the past; the comparison with `now`
    // also keeps the unsigned subtraction from wrapping to a huge number. A change 3000 seconds
    // ago adds no words, one 4000 seconds ago passes the 3600 limit and does.
    std::uint64_t quiet = 0;
    auto now = static_cast<std::uint64_t>(SystemClock::instance().seconds_since_1970());
    if (auto changed = time_words::parse_stored_time(update.changed_at); changed && *changed < now)
        quiet = now - *changed;
    return "<div class=\"help when\" title=\"asked by " + escape_html(update.asked_by) + " " +
           escape_html(time_words::stamp_with_ago(update.asked_at)) +
           "; given up on after a day without a word\">updating to " + escape_html(update.version) +
           (update.state == "taken" ? ", installing" : "") +
           (quiet > 3600 ? " - nothing heard for " + escape_html(time_words::duration_words(quiet)) : "") + "</div>";
}

std::string update_button(const std::string& dev, const Release& newest, std::string& forms) {
    // Posts to the same address as the go-back form, with the file fixed here instead of picked
    // from a list.
    forms += "<form id=\"update-" + dev + "\" method=\"post\" action=\"/computers/update\"><input "
             "type=\"hidden\" name=\"device\" value=\"" + dev + "\"><input type=\"hidden\" name=\"file\" "
             "value=\"" + escape_html(newest.file) + "\"></form>\n";
    return "<div><button type=\"submit\" form=\"update-" + dev + "\" class=\"link\" title=\"the "
           "computer takes " + escape_html(newest.file) + " from this store the next time it asks, "
           "within a minute, checks it, and installs it\">Update to " + escape_html(newest.version) +
           "</button></div>";
}

// The choice of an older release to go back to; nothing when none is served.
std::string go_back_choice(const std::string& dev, const std::string& version, const std::vector<Release>& clients,
                           std::string& forms) {
    auto older = older_releases_served(clients, version);
    // The arguments are swapped to put the newest first: 1.0.20, 1.0.23, 1.0.21 become 1.0.23,
    // 1.0.21, 1.0.20. The browser preselects the first option, so the default is the smallest step
    // back. Releases of equal version keep their order.
    std::stable_sort(older.begin(), older.end(),
                     [](const Release& a, const Release& b) { return version_less(b.version, a.version); });
    // Leaves before the form is added, so no form is written without its button.
    if (older.empty()) return {};
    forms += "<form id=\"back-" + dev + "\" method=\"post\" action=\"/computers/update\"" +
             text::inline_handler("onsubmit",
                                  "return confirm('Put an older Ostrel on this computer?  It takes the installer "
                                  "from this store within a minute and installs it over the one running; its sets and "
                                  "settings stay, and the Update button brings it forward again.')") +
             "><input type=\"hidden\" name=\"device\" value=\"" + dev + "\"></form>\n";
    // Written with the `hidden` attribute, so the choice stays out of sight until that is taken
    // off. The select belongs to the form by its id and supplies the `file` field.
    return "<div class=\"help back\" hidden><button type=\"submit\" form=\"back-" + dev +
           "\" class=\"link\" title=\"an older release from the releases folder, should " + escape_html(version) +
           " disappoint; only releases this store still serves are offered\">Go back to</button> <select "
           "name=\"file\" form=\"back-" + dev + "\">" + release_options(older) + "</select></div>";
}

std::string version_cell_of(const RowOf& row, const serve::ServeState& serving, const std::vector<Release>& clients,
                            std::string& forms) {
    const auto& c = row.c;
    std::string cell =
        c.version ? escape_html(*c.version)
                  : std::string("<span class=\"help\" title=\"not said: an Ostrel from before 1.0.10, or one that has "
                                "not spoken since the store started\">&ndash;</span>");
    // The version is still shown for a computer no longer current, but without notes, buttons or
    // forms.
    if (!row.current) return cell;
    const Release* newest = nullptr;
    // On a tie the later entry wins. A version that does not read is displaced by any that follows
    // and reads, so `newest` is unreadable only when every release is. It points into `clients`.
    for (const auto& r : clients)
        if (!newest || !version_less(r.version, newest->version)) newest = &r;
    // Both versions must read. Otherwise version_less would count an unreadable one as older and
    // an update would be offered on a guess.
    const bool behind = newest && c.version && parse_version(*c.version) && parse_version(newest->version) &&
                        version_less(*c.version, newest->version);
    if (c.refused_version) cell += refused_note(c, newest);
    std::optional<DeviceUpdateRow> update;
    // If the registry cannot answer, `update` stays empty and the cell is drawn as if no update
    // had been asked for.
    if (auto u = serving.registry->device_update_of(c.device_id)) update = *u;
    // While an update is wanted or taken, neither button below is offered, so a second request
    // cannot be made from this row. After a failed one both can come back beside the note.
    const bool under_way = update && (update->state == "wanted" || update->state == "taken");
    if (update && (update->state == "failed" || under_way)) cell += update_note(*update);
    if (behind && !under_way) cell += update_button(row.dev, *newest, forms);
    // Does not depend on `behind`: a computer already on the newest release can go back too.
    if (c.version && !under_way) cell += go_back_choice(row.dev, *c.version, clients, forms);
    return cell;
}

std::string state_words(const RowOf& row) {
    const auto& c = row.c;
    // `replaced` is set only when superseded_at has a value, so it can be read without a test; the
    // same goes for `signed_out` and revoked_at below.
    if (row.replaced) return "<span title=\"replaced on " + escape_html(*c.superseded_at) + "\">replaced</span>";
    if (row.signed_out) {
        std::string word = c.signed_itself_out ? "signed itself out" : "signed out";
        return "<span title=\"" + word + " on " + escape_html(*c.revoked_at) + "\">" + word + "</span>";
    }
    // Tested before `quiet`, so a computer that is both refused and quiet shows as refused, the
    // state that explains the other.
    if (c.refused_version)
        return "<span title=\"current, and turned away: its Ostrel is older than this store serves\">refused</span>";
    if (c.quiet) return "<span title=\"current, and has not backed up for a while\">quiet</span>";
    return "current";
}

}  // namespace

// Appends one table row to `out` and the forms its controls name to `forms`. The caller must write
// both into the same page, with `forms` outside the table, or the buttons have nothing to submit.
void render_computer_rows(std::string& out, const serve::ServeState& serving, const report::AccountOverview& account,
                          const report::ComputerOverview& c, std::string& forms, bool show_account,
                          const std::vector<Release>& clients) {
    const bool replaced = c.superseded_at.has_value();
    const bool signed_out = !replaced && c.revoked_at.has_value();
    // Filled by position, so the values must follow the order of the members in RowOf.
    const RowOf row{c, replaced, signed_out, !replaced && !signed_out, escape_html(c.device_id), escape_html(account.id)};
    const std::string& dev = row.dev;

    auto contact = dashboard::computers_contact_summary(serving.activity.get(), c);
    forms += standing_form(row);
    std::string presence = presence_dot(row, contact);
    std::string took_over = took_over_lines(account, c);
    std::string group_cell = group_cell_of(row, forms);
    std::string account_cell = account_cell_of(account, show_account);
    std::string standing = standing_words(row, contact);
    std::string version_cell = version_cell_of(row, serving, clients, forms);
    std::string state = state_words(row);
    std::string action = row.current
                             ? "<button type=\"submit\" form=\"revoke-" + dev + "\" class=\"restart\">Sign out</button>"
                             : "<button type=\"submit\" form=\"remove-computer-" + dev +
                                   "\" class=\"restart\">Remove</button>";

    // The link takes the raw ids through encode_for_query, while `dev` is the escaped one for
    // display. The group and account cells bring their own td tags; the other pieces are bare
    // contents wrapped here. The order of cells must match the table's heading.
    out += "<tr><td class=\"presence\">" + presence + "</td><td><b><a href=\"/account?id=" +
           encode_for_query(account.id) + "&amp;computer=" + encode_for_query(c.device_id) + "\">" +
           escape_html(c.label) + "</a></b><div class=\"help\">" + dev + "</div>" + took_over + "</td>" + group_cell +
           account_cell + "<td class=\"when\">" + time_cell(c.enrolled, true) + "</td><td class=\"when\">" +
           (c.last_run ? time_cell(*c.last_run, false) : std::string("never")) + "</td><td class=\"when\">" + standing +
           "</td><td>" + version_cell + "</td><td>" + std::to_string(c.archives.size()) + "</td><td>" + state +
           "</td><td class=\"acts\">" + action + "</td></tr>\n";
}

}  // namespace ostrel::admin
