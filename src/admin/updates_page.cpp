// GET /updates and its actions: the archive, the store's own program, the computers and the
// releases folder; POST /updates/feed, /updates/fetch, /updates/release-notes,
// /updates/release-remove and /service/update.

#include <exception>

#include <fmt/format.h>

#include "activity/chore.h"
#include "admin/accounts.h"
#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/session.h"
#include "admin/shell.h"
#include "admin/updates.h"
#include "apply/apply.h"
#include "base/log.h"
#include "base/version.h"
#include "feed/feed.h"
#include "feed/web.h"
#include "platform/files.h"
#include "platform/programs.h"
#include "records/update_request.h"
#include "records/version.h"
#include "serve/state.h"
#include "text/html.h"
#include "text/plural.h"
#include "text/quote.h"
#include "text/size_words.h"
#include "text/unicode.h"
#include "time_words/time_words.h"
#include "upgrade/upgrade.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::escape_html;
using text::plural;

namespace {

// What only one system has: its release files' names, and how an operator gets the rights.
#ifdef _WIN32
constexpr std::string_view kAsAdministrator = "From an administrator's prompt";
constexpr std::string_view kStoreReleaseExample = "ostrel-store-0.2.0-windows-x64.zip";
#else
// It opens a sentence in two paragraphs of the store section and is put through ascii_lower where
// it stands in the middle of one, so a new wording has to read well in both places.
constexpr std::string_view kAsAdministrator = "As root (sudo)";
constexpr std::string_view kStoreReleaseExample = "ostrel-store-0.2.0-linux-x86_64.zip";
#endif

// The version of the program now running. Folder releases are compared with it to decide what is
// newer, and it is handed to earlier_store_copies when the kept programs are looked up.
constexpr std::string_view kOwn = kStoreVersion;
// Only printed, in the page's opening paragraph. Nothing in these functions compares a computer's
// version with it, so changing it changes the words and not who is turned away.
constexpr std::string_view kOldestClient = "1.0.19";

// A confirmation whose question names a version or a file: the question stands in the form's
// data-ask, so the handler is one fixed text.
const std::string kConfirmAsked = text::inline_handler("onsubmit", "return confirm(this.dataset.ask)");

// Both parts are padded to two digits, so hour 3 and minute 5 give "03:05".
std::string hhmm(const text::TimeOfDay& at) { return fmt::format("{:02}:{:02}", at.hour, at.minute); }

// Shortens a hash for display. substr clips at the end, so a shorter or empty string comes back
// whole.
std::string first_12(std::string_view s) { return std::string(s.substr(0, 12)); }

// Any product kind other than store is worded as "Ostrel", so a further kind would need its own
// case here.
std::string product_words(const Release& r) { return r.product == ProductKind::store ? "Ostrel Store" : "Ostrel"; }

// Treats a feed that is missing and one that holds only blanks alike, as no feed. The feed section
// and the Download action both ask here, so they agree on when there is an archive. The setting is
// returned as written, not trimmed.
std::optional<std::string> feed_of(const config::EffectiveSettings& s) {
    if (!s.serve.feed || text::is_blank(*s.serve.feed)) return std::nullopt;
    return s.serve.feed;
}

// Over a plain-HTTP feed nothing is taken, whatever the policy, not even when asked: nothing
// vouches for the file.
std::string policy_phrase(text::UpdatePolicy p, const text::TimeOfDay& at, bool plain_feed) {
    // Tested before the policy, so notify and fetch get the same words. Only apply adds to them,
    // because it also acts on files that reached the folder some other way: with an update time of
    // 3:05 the phrase goes on with "put in place at 03:05".
    if (plain_feed) {
        std::string phrase = "is said here and as a notification; nothing is taken into the releases folder over plain HTTP";
        if (p == text::UpdatePolicy::apply)
            phrase += ", and one put there by hand is put in place at " + hhmm(at) + ", unless it would turn computers away";
        return phrase;
    }
    switch (p) {
        case text::UpdatePolicy::notify:
            return "is said here and as a notification, and taken into the releases folder when asked below";
        case text::UpdatePolicy::fetch:
            return "is taken into the releases folder by itself";
        case text::UpdatePolicy::apply:
            return "is taken into the releases folder by itself and put in place at " + hhmm(at) +
                   ", unless it would turn computers away";
    }
    // Reached only by a value outside the three policies; the sentence in the feed section then
    // simply lacks its ending.
    return {};
}

std::string stamp_of(std::uint64_t when) { return time_words::stamp_with_ago(std::to_string(when)); }

// The current computers' reported versions, when a store serves behind the page.
std::vector<std::optional<std::string>> serving_versions(AdminState& st) {
    // With no store serving, the list is empty. An entry without a value is a computer with no
    // reported version, which is different: the count in the feed section takes it as behind,
    // while an empty list skips that count.
    auto serving = serving_store(st);
    if (!serving) return {};
    return feed::current_client_versions(serving->registry.get());
}

// The colour of an update note is read from its opening words. The success texts in
// admin_check_feed and admin_fetch_release must therefore go on starting with "Looked at" and
// "Took ". Their failure texts start with "Looking", "The look", "Taking" and "Not taken", which
// do not match and come out as warnings.
std::string note_class(std::string_view note) {
    return note.starts_with("Looked at") || note.starts_with("Took ") ? "ok" : "warn";
}

}  // namespace

// Builds its text from what is already on disk: the note of the last look, the list that look left
// behind and the releases folder. Drawing the page does not itself run a look; that is left to the
// "Check now" form, which posts to admin_check_feed.
std::string render_feed_section(AdminState& st) {
    std::string out = "<h2 id=\"feed\">The archive</h2>\n";
    const auto& s = st.settings.serve;
    auto feed = feed_of(st.settings);
    // A blank feed ends the section here, so neither the form for looking now nor the notes
    // further down are drawn.
    if (!feed) {
        return out +
               "<p>This store never looks at the archive: the feed under Updating on the <a "
               "href=\"/settings#update\">settings page</a> is blank.  Releases reach it only from whoever runs "
               "it.</p>\n";
    }
    const std::string at = hhmm(s.update_at);
    const bool plain = feed::is_plain_http(*feed);
    out += "<p>Looks at <code>" + escape_html(*feed) +
           "</code> once a day for releases of the store and of Ostrel newer than what is here.  A newer store release " +
           policy_phrase(s.update_store, s.update_at, plain) + "; a newer Ostrel " +
           policy_phrase(s.update_clients, s.update_at, plain) +
           ".  Nothing is applied by itself: from the releases folder, this page offers a store release to <a "
           "href=\"#store\">the store</a> and an Ostrel release to <a href=\"#computers\">the computers that are "
           "behind</a>.  The two policies are under <a href=\"/settings#update\">Updating</a>.</p>\n";
    const fs::path root = s.root;
    if (auto note = read_chore_note(root, "feed")) {
        if (note->problem) {
            out += "<p class=\"warn\">The last look, " + escape_html(stamp_of(note->when)) +
                   ", had trouble: " + escape_html(note->said) + ".  It is tried again in an hour.</p>\n";
        } else {
            out += "<p>Last looked " + escape_html(stamp_of(note->when)) + ": " + escape_html(note->said) + ".</p>\n";
        }
    } else {
        out += "<p>It has not looked yet.</p>\n";
    }
    // The comparisons with the releases folder are inside this block too, so they appear only once
    // a list from the archive can be read.
    if (auto offered = feed::read_offered(st.home)) {
        std::vector<Release> folder;
        // A folder that cannot be read counts as an empty one here, and the offer is worked out
        // against that. The error itself is told by render_releases_section, further down the same
        // page.
        if (auto listed = feed::read_releases(st.home)) folder = std::move(*listed);
        const auto versions = serving_versions(st);
        // The answer holds at most one store release and one client release, each absent when
        // there is nothing to offer, together with notes that are shown below the table.
        feed::FeedOffer offer = feed::releases_offered(offered->releases, folder, kOwn, versions);
        if (!offer.store && !offer.client) {
            const auto n = offered->releases.size();
            out += "<p>Nothing at the archive is newer than what is in the releases folder; it lists " +
                   std::to_string(n) + " release" + plural(n) + ".</p>\n";
        } else {
            // The links are built from the address kept with the list, not from the feed setting
            // read above, so they belong to the place the list came from.
            const std::string base = feed::feed_folder_url(offered->from);
            out += "<table>\n<tr><th>Newer at the archive</th><th>File</th><th>Size</th><th>Published</th><th>Says of "
                   "itself</th><th></th></tr>\n";
            // Walks the two possible offers as pointers, the store first, with null for an absent
            // one. The pointers reach into offer, which must stay alive and unchanged until the
            // loop ends.
            for (const auto* r : {offer.store ? &*offer.store : nullptr, offer.client ? &*offer.client : nullptr}) {
                if (!r) continue;
                const std::string file = escape_html(r->file);
                out += "<tr><td><b>" + product_words(*r) + " " + escape_html(r->version) + "</b></td><td><a href=\"" +
                       escape_html(base + r->file) + "\">" + file + "</a><div class=\"help\">sha256 " +
                       escape_html(first_12(r->sha256)) + "&hellip;</div></td><td>" + escape_html(text::size_words(r->bytes)) +
                       "</td><td>" + (r->published.empty() ? std::string("-") : escape_html(r->published)) + "</td><td>" +
                       escape_html(release_needs_text(*r)) +
                       "</td><td class=\"acts\"><form method=\"post\" action=\"/updates/fetch\" class=\"inline\"><input "
                       "type=\"hidden\" name=\"file\" value=\"" +
                       file + "\"><button type=\"submit\">Download</button></form></td></tr>\n";
            }
            out += "</table>\n";
            for (const auto& n : offer.notes) out += "<p class=\"warn\">" + escape_html(n) + ".</p>\n";
            out += "<p class=\"help\">Download takes the file into <code>" +
                   escape_html(feed::releases_folder(st.home).string()) +
                   "</code>, checked against the size and hash the archive gives, and the page comes back when it is "
                   "there.  A file put there by hand is offered the same way.</p>\n";
        }
        // Looks at the folder alone, so it also covers a file the archive never listed. The
        // pointer is null when the folder has no store release, which is why it is tested before
        // its version is read.
        if (const Release* newest = newest_release_of_kind(folder, ProductKind::store);
            newest && is_newer_version(newest->version, kOwn)) {
            std::string apply_note;
            if (s.update_store == text::UpdatePolicy::apply) {
                // Asked only under the apply policy, since the other policies put nothing in place
                // at a set time. TurnsAway brings its own reason and Newer gives the hour; any
                // other answer leaves the remark out.
                auto check = apply::would_turn_away(folder, kOwn, versions);
                if (check.kind == apply::ApplyCheck::TurnsAway) apply_note = "  It is not applied by itself: " + check.sentence + ".";
                else if (check.kind == apply::ApplyCheck::Newer) apply_note = "  It is applied by itself at " + at + ".";
            }
            out += "<p>Ostrel Store " + escape_html(newest->version) + " is in the releases folder, and this store is " +
                   std::string(kOwn) + ": <a href=\"#store\">below</a>, this page offers to update the store to it." +
                   escape_html(apply_note) + "</p>\n";
        }
        // Counts the computers older than the newest Ostrel release in the folder. One without a
        // reported version counts as behind, and one whose version cannot be parsed does not. With
        // 1.0.20 in the folder and computers at 1.0.19, 1.0.20 and unknown, n is 2 and the
        // sentence reads "2 computers on this store are behind it".
        if (const Release* client = newest_release_of_kind(folder, ProductKind::client); client && !versions.empty()) {
            auto wanted = parse_version(client->version);
            std::uint64_t n = 0;
            for (const auto& v : versions) {
                if (!v) {
                    ++n;
                } else if (auto have = parse_version(*v); have && wanted && *have < *wanted) {
                    ++n;
                }
            }
            if (n != 0) {
                out += "<p>Ostrel " + escape_html(client->version) + " is in the releases folder, and " +
                       std::to_string(n) + " computer" + plural(n) + " on this store " + (n == 1 ? "is" : "are") +
                       " behind it: <a href=\"#computers\">below</a>, this page rolls it out.</p>\n";
            }
        }
    }
    // The same condition is tested again in admin_check_feed, because a page can stay open after
    // the store behind it has gone.
    if (!serving_store(st)) {
        out += "<p class=\"help\">Looking now takes a store serving behind this page.</p>\n";
    } else {
        out += "<form method=\"post\" action=\"/updates/feed\"><p><button type=\"submit\">Check now</button></p></form>\n";
    }
    if (auto pending = apply::read_pending_update(st.home)) {
        out += "<p class=\"warn\">Ostrel Store " + escape_html(pending->to) + " is being put in the place of " +
               escape_html(pending->from) + ", since " + escape_html(stamp_of(pending->at)) +
               ": this page is served by whichever is running, and says how it went once it is settled.</p>\n";
    }
    // A note from an earlier attempt is shown whatever the policy is now. Without one, the planned
    // hour is mentioned only while the policy is apply.
    if (auto note = read_chore_note(root, "apply")) {
        out += std::string(note->problem ? "<p class=\"warn\">" : "<p>") + "Applying a store release by itself, " +
               escape_html(stamp_of(note->when)) + ": " + escape_html(note->said) + ".</p>\n";
    } else if (s.update_store == text::UpdatePolicy::apply) {
        out += "<p>A store release in the folder is applied by itself at " + at + "; none has been yet.</p>\n";
    }
    return out;
}

// Keeps the order of its input, so entry i belongs to copies[i]. The results are already escaped
// for HTML: put them straight into markup, since escaping them again would show the entities as
// text.
std::vector<std::string> earlier_copy_versions(const std::vector<upgrade::EarlierCopy>& copies) {
    std::vector<std::string> out;
    for (const auto& c : copies) out.push_back(escape_html(c.version));
    return out;
}

// Shows the result of the last update, then a release to move up to, then a kept program to go
// back to, and a plain statement when neither of those was written. Both forms post to
// admin_update_store, which tells them apart by the hidden field: version or back_to.
std::string render_store_update_section(AdminState& st, const UnattendedShown& shown) {
    std::string out = "<h2 id=\"store\">The store</h2>\n";
    // The buttons need both conditions, and admin_update_store refuses when either fails. Keep the
    // two places in step, or the page will offer a button that is always refused.
    const bool offered = shown.is_the_service && st.settings_path.has_value();
    const std::string warning =
        shown.needs_administrator
            ? "Windows will ask for permission, on this computer's own screen - so do this sitting at it.  "
            : "";
    // The same path admin_update_store clears before an update and hands to the updater it starts.
    // The text is held in memory before the file is removed, so a second load of the page no
    // longer shows it. A file holding only blanks is neither shown nor removed.
    const fs::path note_file = apply::update_note_path(st.home);
    if (auto note = platform::read_file(note_file)) {
        std::string_view t = text::trim(*note);
        if (!t.empty()) {
            (void)platform::remove_name(note_file);
            out += std::string("<p class=\"") + (t.size() >= 6 && t.starts_with("failed") ? "warn" : "ok") +
                   "\">The last update of the store: " + escape_html(t) + ".</p>\n";
        }
    }
    // Remembers that a newer release was written about, so that the closing "holds nothing newer"
    // paragraph does not contradict it.
    bool wrote_update = false;
    if (auto listed = feed::read_releases(st.home)) {
        const Release* newest = newest_release_of_kind(*listed, ProductKind::store);
        if (newest && is_newer_version(newest->version, kOwn)) {
            wrote_update = true;
            const std::string version = escape_html(newest->version);
            if (offered) {
                // The question takes the raw version because the whole question is escaped once as
                // an attribute. Using the escaped copy there would escape it twice and show
                // entities in the dialog. The hidden field takes the escaped copy, since it is
                // joined into the markup directly.
                out += "<form method=\"post\" action=\"/service/update\" data-ask=\"" +
                       escape_html("Update the store to " + newest->version + "?  " + warning +
                                   "The service stops, the program running now is kept beside the new one under its "
                                   "version, and the service starts again on the new one - a few seconds in which "
                                   "backups are told to come back.  This page comes back served by it: sign in "
                                   "again.") +
                       "\"" + kConfirmAsked + "><input type=\"hidden\" name=\"version\" value=\"" + version +
                       "\"><p><button type=\"submit\">Update the store to " + version +
                       "</button> <span class=\"help\">" + escape_html(newest->file) +
                       " is in the releases folder; this is " + std::string(kOwn) + ".</span></p></form>\n";
            } else {
                out += "<p>" + escape_html(newest->file) + " is in the releases folder and this is " + std::string(kOwn) +
                       ".  " + std::string(kAsAdministrator) + ": <code>ostrel-store service update</code>" +
                       (shown.is_the_service ? "" : " - the button is here when the store runs as the service from a "
                                                    "settings file") +
                       ".</p>\n";
            }
        }
    }
    // Without a known program path there is nowhere to look for copies, so the list is left empty
    // and no way back is offered.
    const auto copies = st.exe_path.empty() ? std::vector<upgrade::EarlierCopy>{}
                                            : upgrade::earlier_store_copies(st.exe_path, kOwn);
    const auto versions = earlier_copy_versions(copies);
    if (!copies.empty()) {
        if (offered) {
            std::string others;
            // Starts at 1 because the first copy is the one on the button. Versions 0.1.9, 0.1.8
            // and 0.1.7 give a button for 0.1.9 and the tail ", as are 0.1.8, 0.1.7". The wording
            // takes the first copy to be the store that ran before the last update, so it depends
            // on the order of the list.
            for (std::size_t i = 1; i < versions.size(); ++i) others += (i == 1 ? ", as are " : ", ") + versions[i];
            out += "<form method=\"post\" action=\"/service/update\" data-ask=\"" +
                   escape_html("Go back to Ostrel Store " + copies.front().version + "?  " + warning +
                               "The service stops, this program (" + std::string(kOwn) +
                               ") is kept beside it under its version, and the service starts again on " +
                               copies.front().version +
                               " - a few seconds in which backups are told to come back.  This page comes back served "
                               "by it: sign in again.") +
                   "\"" + kConfirmAsked + "><input type=\"hidden\" name=\"back_to\" value=\"" + versions.front() +
                   "\"><p><button type=\"submit\" class=\"restart\">Go back to " + versions.front() +
                   "</button> <span class=\"help\">The store that ran before the last update is kept beside this one" +
                   others + ".</span></p></form>\n";
        } else {
            std::string list;
            for (const auto& v : versions) list += (list.empty() ? "" : ", ") + v;
            out += "<p class=\"help\">The store that ran before the last update is kept beside this one: " + list +
                   ".  " + std::string(kAsAdministrator) + ", <code>ostrel-store service update &lt;that file&gt; "
                   "--force</code> goes back to it.</p>\n";
        }
    } else if (!wrote_update) {
        std::string why;
        // Explains why there are no buttons: a store that runs as the service lacks only its
        // settings file, while one that does not is told about both. When the buttons could be
        // offered, nothing is added.
        if (!offered) {
            why = shown.is_the_service ? "; the store is updated from here once it runs from a settings file"
                                       : "; the store is updated from here once it runs as the service from a settings "
                                         "file, and " + text::ascii_lower(kAsAdministrator) + " meanwhile";
        }
        out += "<p>This store is " + std::string(kOwn) +
               ".  The releases folder holds nothing newer, and no earlier program is kept beside this one" + why +
               ".</p>\n";
    }
    return out;
}

std::string render_releases_section(AdminState& st) {
    std::string out = "<h2 id=\"releases\">The releases folder</h2>\n";
    const std::string folder = escape_html(feed::releases_folder(st.home).string());
    auto listed = feed::read_releases(st.home);
    // A failed read and an empty folder are told apart: the first shows the error, and only the
    // second gives the advice on how to name a file and put it there.
    if (!listed) return out + "<p class=\"warn\">The releases could not be read: " + escape_html(listed.error()) + "</p>\n";
    if (listed->empty()) {
        return out + "<p>None yet.  Put a release in <code>" + folder +
               "</code>, named with its version - <code>Ostrel-1.0.16.msi</code> for the computers, "
               "<code>" + std::string(kStoreReleaseExample) + "</code> for the store - or take one from the archive above, and "
               "it is listed here, offered to every computer that is behind, and to this store.</p>\n";
    }
    out += "<p class=\"applies\">In <code>" + folder +
           "</code>.  A computer takes a release from here, checks it against the hash, and installs it; the store "
           "updates itself from here too.  Notes stay beside a release, for whoever rolls it out.</p>\n";
    out += "<table>\n<tr><th>Release</th><th>File</th><th>Size</th><th>Seen</th><th>Notes</th><th></th></tr>\n";
    for (const Release& r : *listed) {
        const std::string file = escape_html(r.file);
        const std::string needs = release_needs_text(r);
        // time_cell returns markup, so its result goes into the row unescaped. Only the published
        // text is escaped when it becomes the tooltip.
        std::string seen = time_cell(std::to_string(r.seen), true);
        if (!r.published.empty()) seen = "<span title=\"published " + escape_html(r.published) + "\">" + seen + "</span>";
        out += "<tr><td><b>" + product_words(r) + " " + escape_html(r.version) + "</b>" +
               (needs.empty() ? std::string() : "<div class=\"help\">" + escape_html(needs) + "</div>") +
               "</td><td><code>" + file + "</code><div class=\"help\">sha256 " + escape_html(first_12(r.sha256)) +
               "&hellip;</div></td><td>" + escape_html(text::size_words(r.bytes)) + "</td><td class=\"when\">" + seen +
               "</td><td><input name=\"notes\" form=\"notes-" + file + "\" value=\"" + escape_html(r.notes) +
               "\" size=\"32\"></td><td class=\"acts\"><button type=\"submit\" form=\"notes-" + file +
               "\" class=\"restart\">Save</button> <form method=\"post\" action=\"/updates/release-remove\" "
               "class=\"inline\" data-ask=\"" +
               escape_html("Remove " + r.file +
                           " from the releases folder?  A computer asked to take it and not yet done so fails to, and "
                           "says so in its row.  The archive keeps every release, so it can be taken again.") +
               "\"" + kConfirmAsked + "><input type=\"hidden\" name=\"file\" value=\"" + file +
               "\"><button type=\"submit\">Remove</button></form></td></tr>\n";
        // The notes field and the Save button sit in different cells, which one form cannot wrap,
        // so they point at this form by its id. The id here and the form attributes in the row
        // must be built from the same file name, or Save sends nothing.
        out += "<form id=\"notes-" + file + "\" method=\"post\" action=\"/updates/release-notes\"><input type=\"hidden\" "
               "name=\"file\" value=\"" + file + "\"></form>\n";
    }
    return out + "</table>\n";
}

// The sections refer to each other by position: the opening says the folder is listed at the end,
// the feed section points below to the store and the computers, and the folder section speaks of
// the archive above. Changing the order of the calls means changing those words too.
std::string updates_page_body(AdminState& st, const UnattendedShown& shown, const PageQuery& q) {
    std::string body;
    // Results reach this page in two ways. The actions that look, fetch or update leave a note in
    // the state, which is taken here, while saving notes and removing a release answer through
    // redirect_updates.
    if (auto note = take_note(st.update_note_lock, st.update_note))
        body += "<p class=\"" + note_class(*note) + "\">" + escape_html(*note) + "</p>\n";
    if (q.ok && !q.ok->empty()) body += "<p class=\"ok\">" + escape_html(*q.ok) + "</p>\n";
    if (q.error && !q.error->empty()) body += "<p class=\"warn\">" + escape_html(*q.error) + "</p>\n";
    body += "<p class=\"applies\">This is Ostrel Store " + std::string(kOwn) + ", and it serves Ostrel " +
            std::string(kOldestClient) +
            " and newer.  A computer running an older Ostrel is turned away, shown as refused on the <a "
            "href=\"/computers\">Computers page</a>, and the operator is told after a day of it.  Releases come from <a "
            "href=\"#feed\">the archive</a> into the releases folder, and from there to <a href=\"#store\">the store</a> "
            "and <a href=\"#computers\">the computers</a>; what the folder holds is listed <a href=\"#releases\">at the "
            "end</a>.  Nothing is applied by itself unless the policy under <a href=\"/settings#update\">Updating</a> "
            "says so.</p>\n";
    body += render_feed_section(st);
    body += render_store_update_section(st, shown);
    body += render_rollout_section(st);
    body += render_releases_section(st);
    return body;
}

// Works out the state of the service first, then draws the body in a blocking job so that file
// reads and hashing do not hold up the server's other requests. The job carries its own copies of
// the state pointer, the service state and the query.
Task<Response> admin_updates_page(AdminStatePtr st, Request& req) {
    auto q = read_query<PageQuery>(req);
    if (!q) co_return std::move(q.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    UnattendedShown shown = co_await look_at_service(st);
    PageQuery query = *q;
    // The sections read the folder (hashing a file that is new) and the registry.
    auto job = [st, shown, query] { return run_job([&] { return updates_page_body(*st, shown, query); }); };
    auto body = co_await http::blocking(job);
    // A failed drawing becomes the body's text, so the reader still gets the page around it with
    // its navigation.
    if (!body) body = "<p class=\"warn\">The page could not be drawn: " + escape_html(body.error()) + "</p>\n";
    co_return html_page(page_text(*st, " updates", "updates", *body));
}

// Each outcome, the refusals included, becomes a note followed by a redirect to the page. The
// browser ends on a GET, so reloading does not start another look.
Task<Response> admin_check_feed(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) {
        set_update_note(*st, "Looking at the archive takes a store serving behind this page, and there is none.");
    } else if (!serving->feed) {
        set_update_note(*st, "The feed is blank, so this store never looks at the archive.");
    } else {
        fs::path root = st->settings.serve.root;
        auto job = [serving, root] {
            return run_job([&] {
                // The settings and the registry come from the serving store, while the root folder
                // comes from the settings the page holds. The serving handle is captured by value,
                // so the raw registry pointer stays valid for as long as the job runs.
                return feed::look_at_feed(feed::look_inputs(serving->settings, serving->registry.get(), root));
            });
        };
        auto said = co_await http::blocking(job);
        set_update_note(*st, said ? "Looked at the archive: " + *said + "."
                                  : "The look at the archive did not finish: " + said.error() + ".");
    }
    co_return see_other("/updates#feed");
}

// The posted file name is only a key into the list left by the last look. The release handed to
// take_release, with its size and hash, comes from that list, and a name that is not in it is
// refused.
Task<Response> admin_fetch_release(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<FetchForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    const std::string file = form->file;
    auto feed = feed_of(st->settings);
    if (!feed) {
        set_update_note(*st, "The feed is blank, so there is no archive to take a release from.");
        co_return see_other("/updates#feed");
    }
    const fs::path home = config::home_folder(st->settings);
    std::optional<Release> release;
    if (auto offered = feed::read_offered(home)) {
        // release_by_file points into the list, which is gone after this block, so the release is
        // copied out.
        if (const Release* r = release_by_file(offered->releases, file)) release = *r;
    }
    if (!release) {
        set_update_note(*st, "The archive did not offer a release called " + file + ", the last time it was looked at.");
        co_return see_other("/updates#feed");
    }
    std::string address = *feed;
    Release chosen = *release;
    feed::WebTrust trust = st->feed_trust;
    auto job = [address, chosen, home, trust] {
        return run_job([&] { return feed::take_release(address, chosen, home, trust); });
    };
    auto taken = co_await http::blocking(job);
    // There are two layers of failure. The outer one means the job itself did not finish; the
    // inner one means it ran and take_release declined the file. Only past both is there a path to
    // show.
    if (!taken) {
        set_update_note(*st, "Taking " + file + " did not finish: " + taken.error() + ".");
    } else if (!*taken) {
        set_update_note(*st, "Not taken: " + taken->error() + ".");
    } else {
        set_update_note(*st, "Took " + file + " into the releases folder, checked against the archive's hash: it is at " +
                                 taken->value().string() + ".");
    }
    co_return see_other("/updates#feed");
}

Task<Response> admin_save_release_notes(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<ReleaseNotesForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto noted = feed::set_release_notes(st->home, form->file, form->notes);
    if (!noted) co_return redirect_updates({false, noted.error()});
    co_return redirect_updates({true, "Noted, beside " + form->file + "."});
}

Task<Response> admin_remove_release(AdminStatePtr st, Request& req) {
    // Shares the form type with saving notes, but only its file field is read here.
    auto form = co_await read_form<ReleaseNotesForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto removed = feed::remove_release(st->home, form->file);
    if (!removed) co_return redirect_updates({false, removed.error()});
    // Logged only after the removal succeeded. The name came from a form, so its control
    // characters are escaped to keep it on one log line.
    log_target("ostrel_store::admin")
        ->info("{} was removed from the releases folder, from the Updates page", text::escape_controls(form->file));
    co_return redirect_updates({true, "Removed " + form->file +
                                          " from the releases folder.  The archive keeps every release: the archive "
                                          "section above offers it again."});
}

// Checks that an update is possible, settles what is wanted, then hands the work over in one of
// two ways: a request file for a separate updater, or this program started again with elevated
// rights. It does not wait for the update itself; the result arrives later in the note file that
// render_store_update_section reads.
Task<Response> admin_update_store(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<StoreUpdateForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    // Asked afresh, because the page that held the button may have been drawn some time ago.
    UnattendedShown shown = co_await look_at_service(st);
    // Every refusal goes back to the store section with its reason as the update note. None of the
    // reasons starts with the words note_class looks for, so they show as warnings.
    auto refuse = [&](std::string note) {
        set_update_note(*st, std::move(note));
        return see_other("/updates#store");
    };
    // Past this test settings_path has a value, which the command line built further down relies
    // on.
    if (!st->settings_path) co_return refuse("The store can be updated from here only when it runs from a settings file.");
    if (!shown.is_the_service) co_return refuse("The store can be updated from here only when it runs as the service.");
    // Fields holding only blanks count as empty. If both are filled, back_to wins and version is
    // ignored, which is why version is checked only when back_to is empty.
    const std::string back_to(text::trim(form->back_to));
    const std::string version(text::trim(form->version));
    // Only a version as the store reads it reaches the updater, written as its numbers: the
    // updater takes a file by that name first, and runs elevated.
    if (back_to.empty() && !version.empty() && !parse_version(version))
        co_return refuse("Not updated: " + version + " is not a version of the store.");
    // Removes what an earlier update left, so that its result cannot be shown as the outcome of
    // this one. It has to happen before the updater is set going, or the new note could be lost.
    const fs::path note = apply::update_note_path(st->home);
    (void)platform::remove_name(note);
    if (shown.update_request) {
        // systemd runs the updater, as root, once the request is written: it checks the request
        // against the releases folder and the copies beside its own program, and notes how it went.
        UpdateRequest request;
        if (!back_to.empty()) {
            // The posted text is matched against the copies actually kept, and the request then
            // carries the version of the copy found rather than the text that was posted.
            auto copy = upgrade::find_earlier_copy(upgrade::earlier_store_copies(st->exe_path, kOwn), back_to);
            if (!copy) co_return refuse("There is no store " + back_to + " kept beside this one to go back to.");
            request.back_to = copy->version;
        } else {
            auto listed = feed::read_releases(st->home);
            if (!listed) co_return refuse("Not updated: " + listed.error() + ".");
            const Release* chosen = newest_release_of_kind(*listed, ProductKind::store);
            if (!version.empty()) {
                // The newest release is the choice only when no version was posted. Clearing it
                // first means a version that has since left the folder is refused: with 0.2.0
                // asked for and only 0.3.0 present, nothing is updated.
                chosen = nullptr;
                for (const Release& r : *listed) {
                    if (r.product == ProductKind::store && same_version(r.version, version)) {
                        chosen = &r;
                        break;
                    }
                }
            }
            if (!chosen) {
                co_return refuse("Not updated: the releases folder holds no store release" +
                                 (version.empty() ? std::string() : " " + version) + ".");
            }
            request.release = chosen->file;
        }
        // Written atomically because the updater is started by the file's appearance and must not
        // find half a request. The write runs as a blocking job on its own copies of the path and
        // the request.
        auto written = co_await http::blocking([file = *shown.update_request, request] {
            return platform::write_file_atomic(file, update_request_text(request));
        });
        if (!written) {
            co_return refuse("Not updated: the request for the updater could not be written to " +
                             shown.update_request->string() + " (" + written.error().message() + ").");
        }
    } else {
        std::vector<std::string> args = {"--config", st->settings_path->string(), "service", "update"};
        // Going back names the kept program by its path and needs --force. Going forward passes
        // the bare version numbers; version_numbers is read without a test because parse_version
        // has already accepted the text. With neither field filled, no release is named on the
        // command line.
        if (!back_to.empty()) {
            auto copy = upgrade::find_earlier_copy(upgrade::earlier_store_copies(st->exe_path, kOwn), back_to);
            if (!copy) co_return refuse("There is no store " + back_to + " kept beside this one to go back to.");
            args.push_back(copy->path.string());
            args.emplace_back("--force");
        } else if (!version.empty()) {
            args.push_back(*version_numbers(version));
        }
        args.insert(args.end(), {"--note", note.string()});
        // Success means only that the updater was started. How the update went is known later,
        // from the file given after --note.
        auto started = platform::run_elevated(shown.may_manage, st->exe_path, args);
        if (!started)
            co_return refuse("Not updated: the updater could not be started (" + started.error().message() + ").");
    }
    log_target("ostrel_store::admin")->info("updating the store was asked for from the Updates page");
    std::string out(page_head());
    // Answers with a page of its own instead of a redirect, since the service is about to stop and
    // could not serve the next request at once. After 20 seconds the browser asks for the Updates
    // page with a GET, so the update is not posted again.
    out += "<meta http-equiv=\"refresh\" content=\"20;url=/updates#store\"><h1>Updating the store</h1><p>The service is "
           "stopping, the new release is being put in its place, and the service starts again on it.  This page comes "
           "back in a few seconds, served by the new store: sign in again.  If it does not, the program that was "
           "running is beside the new one under its version, and <code>ostrel-store service start</code> starts "
           "it.</p>";
    out += kPageTail;
    co_return html_page(std::move(out));
}

}  // namespace ostrel::admin
