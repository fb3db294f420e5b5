// GET /account: one account's page (or one computer of it alone): what it stores, how it
// hears about its backups, its computers and their archives. A page that cannot show what
// it is about shows one warning, with status 200.

#include <algorithm>
#include <set>

#include "admin/accounts.h"
#include "admin/forms.h"
#include "admin/session.h"
#include "admin/shell.h"
#include "report/measure.h"
#include "report/overview.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/runs.h"
#include "text/html.h"
#include "text/plural.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::encode_for_query;
using text::escape_html;

namespace {

using text::plural;
// Builds the HTML of one account's page in a single string that the steps append to. The handler
// at the end reads the query, demands a session and calls account_page, which gets an overview of
// the store, finds the account by id and, when a computer is named, follows its replacements to
// the one now standing. It gathers the archive ids in view, has their newest runs measured, and
// hands overview, measurement and store to the two renderers. These work through pointers into the
// overview and the opened store, so both must outlive the rendering.
std::string ago(const std::optional<std::string>& t, std::string_view none = "?") {
    return t ? time_words::stamp_with_ago(*t) : std::string(none);
}

// Takes plain text for all three parts and escapes it here, so callers pass a character such as
// the ellipsis itself. An HTML entity would be escaped again and show as typed.
void tile(std::string& out, const std::string& value, const std::string& label, const std::string& detail) {
    out += "<div class=\"tile\"><b>" + escape_html(value) + "</b>" + escape_html(label) + "<span>" +
           escape_html(detail) + "</span></div>\n";
}

// Picks one of three endings: still measuring, measured, or nothing to measure, which also covers
// an account whose store did not open. Each branch closes the tiles div itself before its
// paragraph, so a new branch must do the same. A null computer means the whole account.
void render_storing_tiles(std::string& out, const report::AccountOverview& a,
                          const std::optional<report::NewestRunsMeasure>& m, const report::ComputerOverview* computer) {
    out += computer ? "<h2>What this computer is storing</h2>\n" : "<h2>What it is storing</h2>\n";
    out += "<div class=\"tiles\">\n";
    // Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
    if (!computer) {
        // A missing quota means no limit, while a quota of zero or less means a lapsed plan, so
        // the two must not be folded together.
        std::string plan = !a.quota_bytes      ? std::string("no limit")
                           : *a.quota_bytes <= 0 ? std::string("its plan has lapsed")
                                                 : "of " + text::size_words(*a.quota_bytes) + " on its plan";
        tile(out, text::size_words(a.bytes), "held here", time_words::group_digits(a.chunks) + " chunks, " + plan);
    }
    constexpr std::string_view files_detail = "what the newest run of every archive says its files come to";
    // Tested before the measured case, since here the described size can be shown and the occupied
    // one cannot. The script reloads the page after 5000 milliseconds, which runs the whole
    // handler again until the measurement is no longer under way.
    if (m && m->measuring) {
        tile(out, text::size_words(m->described), "as the files read", std::string(files_detail));
        tile(out, "\u2026", "those runs occupy", "being measured now");
        out += "</div>\n<p class=\"applies\">What these runs occupy, and so what deduplication saved, is being measured: "
               "the newest run of each archive lists every chunk it depends on, and they are added up against what "
               "the store holds.  That is done once for each new run and kept; it takes up to a minute or two for a "
               "large archive on a share, and this page shows it when it is ready.</p>\n" +
               text::inline_script("setTimeout(function () { location.reload(); }, 5000);") + "\n";
        return;
    }
    if (m && m->measured) {
        const std::int64_t files = m->described;
        const auto occupy = static_cast<std::int64_t>(m->measured_bytes);
        tile(out, text::size_words(files), "as the files read", std::string(files_detail));
        tile(out, text::size_words(occupy), "those runs occupy",
             time_words::group_digits(static_cast<std::int64_t>(m->measured_chunks)) + " chunks, each counted once");
        // Whole-number arithmetic, with files below 1 answered as 0 so that nothing is divided by
        // zero. With 1000 bytes read and 250 occupied it gives 100 - 25 = 75. The division drops
        // its fraction, so 999 of 1000 gives 100 - 99 = 1, and 1000 of 1000 gives 0, which takes
        // the "almost nothing" wording.
        std::int64_t percent = files < 1 ? 0 : 100 - (occupy * 100 / files);
        tile(out, std::to_string(percent) + "%", "saved by deduplication",
             percent < 1 ? std::string("these files share almost nothing") : text::size_words(files - occupy) + " not stored twice");
        // The second paragraph opened here is closed by one of the two arms below, so both must
        // end with the closing tag. The saving is held at 0 or more: 100 bytes read and 130
        // occupied show 0, not -30.
        out += "</div>\n<p class=\"applies\"><b>As the files read</b> is what the newest backup of every archive " +
               std::string(computer ? "here" : "on the account") +
               " says its files come to on the computer they are on - the one size of anybody's real files this store "
               "can honestly quote, because the client states it in plain.  <b>Those runs occupy</b> is what the same "
               "files take here once identical pieces are kept once, and the difference between the two, " +
               text::size_words(std::max<std::int64_t>(files - occupy, 0)) + ", is deduplication.";
        // Just the whole account can be compared with what is held. With 900 bytes stored and 250
        // occupied by the newest runs, 650 are put down to older runs and uncollected chunks.
        if (!computer)
            out += "  <b>Held here</b> is larger again by " +
                   text::size_words(std::max<std::int64_t>(m->stored_bytes - occupy, 0)) +
                   ", which is what keeping the older runs costs, together with anything nothing points at any more "
                   "that has not been collected.</p>\n";
        else
            out += "  What is held is not shown here, because it cannot honestly be divided: this computer's archives "
                   "share chunks with the other machines on the account, so any figure for it alone would count bytes "
                   "the others need just as much.  The account's own page has it.</p>\n";
        if (m->runs < m->archives)
            out += "<p class=\"applies\">" + std::to_string(m->runs) + " of this account's " +
                   std::to_string(m->archives) +
                   " archives are in those figures.  The rest were written by a client from before a run stated its "
                   "size, and such an archive is left out of both halves rather than one: counting its chunks while "
                   "its bytes were missing would show deduplication running backwards.</p>\n";
        return;
    }
    // Reached when there is no measurement, or when it is neither under way nor done. The dash
    // stands in for a size because a 0 would read as a real figure.
    tile(out, "\u2013", "as the files read", "no archive here states what its files come to");
    out += "</div>\n<p class=\"applies\">What deduplication saved cannot be worked out " +
           std::string(computer ? "for this computer" : "for this account") +
           ": not one of its archives could be measured.  Each says below why not.</p>\n";
}

// Returns a pointer into the overview's own list, good for as long as the overview is, or null
// when the archive is not on it.
const report::WasteEntry* waste_of(const report::AccountOverview& a, const std::string& set) {
    for (const auto& w : a.waste)
        if (w.archive.set_id == set) return &w;
    return nullptr;
}

// Draws on two sources: the overview's summary, and the run headers read here from the store. A
// null store and a failed listing both leave the list empty, and the summary's count then picks
// the wording: a count of 3 with an empty list says the runs could not be read, a count of 0 says
// there are none. A null waste entry means no warning.
void render_archive(std::string& out, const report::ArchiveOverview& archive, AccountStore* store,
                    const report::WasteEntry* waste) {
    out += "<h4><code>" + escape_html(archive.set_id) + "</code></h4>\n";
    if (waste) {
        // The reason lands in the middle of a sentence that brings its own full stop, so those at
        // its end are taken off first.
        std::string why = waste->why;
        while (!why.empty() && why.back() == '.') why.pop_back();
        out += "<p class=\"warn\">Probably waste: " + escape_html(why) +
               ".  Nothing here has removed it, and nothing will: what to discard is a decision somebody makes on the "
               "store.</p>\n";
    }
    std::vector<SnapshotHeader> runs;
    if (store)
        if (auto listed = list_runs(*store, archive.set_id)) runs = std::move(*listed);
    if (runs.empty()) {
        out += "<p class=\"applies\">" +
               (archive.runs > 0
                    ? std::to_string(archive.runs) + " run" + plural(archive.runs) +
                          " here, which could not be read just now - an unreadable run is skipped rather than failing "
                          "the page, so the rest of this account still shows."
                    : std::string("No runs in it: the archive is here and nothing has been recorded into it.")) +
               "</p>\n";
        return;
    }
    // A set keeps a key id once, so its size is the number of different keys. Runs without a key
    // id are passed over: A, A, none and B count as 2 and bring the warning, A, A and none count
    // as 1 and do not.
    std::set<std::string> keys;
    for (const auto& r : runs)
        if (!r.key_id.empty()) keys.insert(r.key_id);
    if (keys.size() > 1)
        out += "<p class=\"warn\">These runs were sealed under " + std::to_string(keys.size()) +
               " different account keys.  Only the computers holding each key can read the runs sealed under it.</p>\n";
    out += "<table>\n<tr><th>Run</th><th>Files</th><th>As the files read</th><th></th></tr>\n";
    // Takes the last header as the newest, so this and the table rely on list_runs giving runs
    // from oldest to newest. The list cannot be empty here, as that case returned above. Measuring
    // needs both parts: the stated size gives the bytes as read, the reference list the chunks to
    // add up.
    const auto& newest = runs.back();
    const bool measurable = newest.total_bytes && !newest.reference_chunks.empty();
    // Walks backwards so that the newest run is the first row. The stopped test comes first, so a
    // newest run that stopped part way is marked as stopped. A missing size shows a dash, which
    // keeps it apart from a stated size of 0.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        std::string note;
        if (!it->completed)
            note = "stopped part way";
        else if (it == runs.rbegin())
            note = measurable ? "the newest, and what the sizes above were measured from" : "the newest";
        out += "<tr><td>" + escape_html(time_words::stamp_with_ago(it->run_time_utc)) + "</td><td>" +
               time_words::group_digits(it->file_count) + "</td><td>" +
               (it->total_bytes ? text::size_words(*it->total_bytes) : std::string("&ndash;")) + "</td><td class=\"help\">" +
               note + "</td></tr>\n";
    }
    out += "</table>\n";
    if (!measurable) {
        // Something is known to be missing by now, so the order of the tests settles what: with a
        // size stated it is the reference list, without one but with a list it is the size, and
        // otherwise both.
        std::string reason =
            newest.total_bytes ? "its newest run carries no reference list, so there is nothing saying which chunks it "
                                 "depends on"
            : !newest.reference_chunks.empty()
                ? "its newest run does not state what its files came to, which is what a run from an older client "
                  "looks like"
                : "its newest run states neither what its files came to nor the list of chunks it depends on, which "
                  "is what a run written before either existed looks like";
        out += "<p class=\"applies\">This archive is not in the sizes above: " + reason +
               ".  Its runs are all here and nothing is wrong with it - there is simply nothing to measure it against, "
               "and a figure invented for it would be worse than the gap.</p>\n";
    }
    std::string first = ago(archive.first_run), last = ago(archive.last_run);
    std::string summary = archive.runs == 1 || first == last
                              ? "One run, " + first + "."
                              : std::to_string(archive.runs) + " runs, " + first + " to " + last + ".";
    out += "<p class=\"applies\">" + escape_html(summary) +
           "  What each one adds on its own is not shown: working that out reads every run's reference list rather "
           "than just the newest, which is a different order of job.</p>\n";
}

// With one computer given, the list holds just that one, its name is no link, and the unowned
// archives shrink to a count that links to the whole account.
void render_account_archives(std::string& out, const report::AccountOverview& a, AccountStore* store,
                             const report::ComputerOverview* computer) {
    out += computer ? "<h2>Its archives</h2>\n" : "<h2>Computers and their archives</h2>\n";
    out += "<p class=\"applies\">An archive belongs to one computer, which is the only thing that writes runs into it.  "
           "A computer that was replaced folds under the one that took it over, and its archives went with it.</p>\n";
    std::vector<const report::ComputerOverview*> computers;
    if (computer)
        computers.push_back(computer);
    else
        computers = computers_in_order(a);
    // All three conditions are needed: an account with no computers to list may still hold unowned
    // archives, and returning here would hide them.
    if (!computer && computers.empty() && a.unowned.empty()) {
        out += "<p>No computer has signed in to this account yet.</p>\n";
        return;
    }
    for (const auto* c : computers) {
        // Replacement is tested before signing out, so a computer with both dates is described as
        // replaced.
        std::string standing;
        if (c->superseded_at)
            standing = "replaced on " + time_words::stamp_with_ago(*c->superseded_at);
        else if (c->revoked_at)
            standing = std::string(c->signed_itself_out ? "signed itself out on " : "signed out on ") +
                       time_words::stamp_with_ago(*c->revoked_at);
        else
            standing = c->quiet ? "current, and quiet" : "current";
        // Finished HTML, appended below without another escape. The two ids are encoded for the
        // query, the label for the page, as they stand in different places.
        std::string name = computer ? escape_html(c->label)
                                    : "<a href=\"/account?id=" + encode_for_query(a.id) + "&amp;computer=" +
                                          encode_for_query(c->device_id) + "\">" + escape_html(c->label) + "</a>";
        out += "<h3>" + name + "</h3>\n<p class=\"applies\"><code>" + escape_html(c->device_id) + "</code> &ndash; " +
               escape_html(standing) + ", enrolled " + escape_html(time_words::stamp_with_ago(c->enrolled)) +
               ", last run " + escape_html(ago(c->last_run, "never")) + ".</p>\n";
        for (const auto* before : report::replacement_chain(a, *c))
            out += "<p class=\"applies\">Took over from " + escape_html(before->label) + ", replaced on " +
                   escape_html(ago(before->superseded_at)) + ".</p>\n";
        if (c->archives.empty()) out += "<p class=\"applies\">It owns no archives.</p>\n";
        for (const auto& archive : c->archives) render_archive(out, archive, store, waste_of(a, archive.set_id));
    }
    if (a.unowned.empty()) return;
    if (computer) {
        out += "<p class=\"applies\">This account also has " + std::to_string(a.unowned.size()) + " archive" +
               plural(a.unowned.size()) + " nobody owns, which belong to no computer and are on <a href=\"/account?id=" +
               encode_for_query(a.id) + "\">the account's own page</a>.</p>\n";
        return;
    }
    out += "<h3>Owned by nobody</h3>\n<p class=\"applies\">The computer that wrote these was replaced or signed out and "
           "nothing has claimed them back.  Signing in on a computer as the replacement for that one gives them to "
           "it.</p>\n";
    for (const auto& archive : a.unowned) render_archive(out, archive, store, waste_of(a, archive.set_id));
}

// Completes a page that has no account to show. The warning goes in as HTML, so a caller must
// first escape outside text in it, as account_page does with the store's error.
std::string finish_account_page(std::string out, std::string_view warning) {
    out += "<h1>An account</h1>\n";
    out += render_nav("accounts");
    out += warning;
    out += kPageTail;
    return out;
}

// Returns early wherever there is nothing further to show, and each such return must still append
// kPageTail, directly or through finish_account_page. The serving handle and the overview stay in
// local variables to the end because references into them are used throughout.
std::string account_page(AdminState& st, const AccountQuery& q) {
    std::string out(page_head());
    out += who_line(st);
    auto serving = serving_store(st);
    if (!serving)
        return finish_account_page(std::move(out), "<p class=\"warn\">This page reads the store, and there is no store "
                                                   "serving behind this page.</p>\n");
    auto& chunks = serving->chunk_store;
    auto overview = report::look_over_store(st.settings.serve.root, *serving->accounts, chunks, *serving->registry,
                                            st.settings.report_quiet_after_days, false);
    if (!overview)
        return finish_account_page(std::move(out), "<p class=\"warn\">The store could not be asked: " +
                                                       escape_html(store_error_text(overview.error())) + "</p>\n");
    auto at = std::find_if(overview->accounts.begin(), overview->accounts.end(),
                           [&](const auto& a) { return a.id == q.id; });
    if (at == overview->accounts.end())
        return finish_account_page(std::move(out), "<p class=\"warn\">There is no account here by that name.  <a "
                                                   "href=\"/accounts\">Back to the accounts</a>.</p>\n");
    const auto& a = *at;
    out += "<h1>" + escape_html(a.name) + "</h1>\n";
    out += render_nav("accounts");
    out += "<p class=\"where\">Filed under <code>" + escape_html(a.id) +
           "</code>.  <a href=\"/accounts\">Back to the accounts</a>.</p>\n";
    if (q.error && !q.error->empty()) out += "<p class=\"warn\">Not done: " + escape_html(*q.error) + "</p>\n";
    if (q.ok && !q.ok->empty()) out += "<p class=\"good\">" + escape_html(*q.ok) + "</p>\n";
    if (!q.computer) out += render_account_letters(st, *serving, a);
    if (!a.has_credential)
        out += "<p class=\"warn\">Nothing can sign in to this account: its credential is gone from the file.  "
               "Everything below is still here, and adding an account of the same name gives it back.</p>\n";
    if (!a.used) {
        out += "<p>This account has a credential and has never sent anything, so there is nothing to show.</p>\n";
        out += kPageTail;
        return out;
    }

    // Stays null for the whole account, and is set just when the named computer exists and its
    // chain of replacements comes to an end.
    const report::ComputerOverview* alone = nullptr;
    if (q.computer && !q.computer->empty()) {
        const report::ComputerOverview* c = nullptr;
        for (const auto& x : a.computers)
            if (x.device_id == *q.computer) {
                c = &x;
                break;
            }
        bool ended = false;
        // Follows replacements so that a link to an old computer still leads somewhere: with A
        // replaced by B and B by C, the steps look at A, B and C, and C is shown. The bound is for
        // records that form a circle: if A and B, the account's two computers, replace each other,
        // the steps see A, B, A and stop with ended still false, which brings the warning and the
        // whole account.
        for (std::size_t step = 0; c && step <= a.computers.size(); ++step) {
            if (report::has_no_known_successor(a, *c)) {
                ended = true;
                break;
            }
            const report::ComputerOverview* next = nullptr;
            for (const auto& x : a.computers)
                if (c->superseded_by && x.device_id == *c->superseded_by) next = &x;
            c = next;
        }
        if (c && ended)
            alone = c;
        else
            out += "<p class=\"warn\">No computer here has that name.  Everything on the account is below.</p>\n";
    }

    // The archive ids to measure, each held once in the order first met. They follow the same
    // choice as the view, one computer or the whole account, so the tiles cover the same scope as
    // the list under them.
    std::vector<std::string> sets;
    auto take = [&](const std::vector<report::ArchiveOverview>& archives) {
        for (const auto& x : archives)
            if (std::find(sets.begin(), sets.end(), x.set_id) == sets.end()) sets.push_back(x.set_id);
    };
    if (alone) {
        take(alone->archives);
        // Counts computers without a known successor, so A replaced by B replaced by C counts as
        // 1, and the phrase is then left out.
        std::size_t current = 0;
        for (const auto& x : a.computers)
            if (report::has_no_known_successor(a, x)) ++current;
        out += "<p class=\"applies\">Showing <b>" + escape_html(alone->label) + "</b> alone" +
               (current > 1 ? ", of the " + std::to_string(current) + " computers on this account" : std::string()) +
               ".  <a href=\"/account?id=" + encode_for_query(a.id) + "\">Show the whole account</a>.</p>\n";
    } else {
        for (const auto& x : a.computers) take(x.archives);
        take(a.unowned);
    }

    // Held here so that the raw pointer given to the archive renderer stays valid. If the account
    // does not open, the store stays null and the measurement empty; both renderers have wording
    // for that, so the page still comes out.
    std::shared_ptr<AccountStore> store;
    std::optional<report::NewestRunsMeasure> measure;
    if (auto opened = chunks.open_account(a.id)) {
        store = *opened;
        measure = report::measure_newest_runs(store, sets, false);
    }
    render_storing_tiles(out, a, measure, alone);
    render_account_archives(out, a, store.get(), alone);
    out += kPageTail;
    return out;
}

}  // namespace

// The session check must stay ahead of account_page, which is not given the request headers and so
// cannot check for itself. A query that does not parse ends the request with its own response
// before that.
Task<Response> admin_account_page(AdminStatePtr st, Request& req) {
    auto q = read_query<AccountQuery>(req);
    if (!q) co_return std::move(q.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    co_return html_page(account_page(*st, *q));
}

}  // namespace ostrel::admin
