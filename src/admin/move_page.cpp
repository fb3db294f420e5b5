// The move page ("Moving the data") and its actions: test a place, start the move, cancel it,
// remove what the last move left, and sign in to the root's share afresh. Every action answers
// 303 back to the page, mostly with a one-shot note.

#include <algorithm>

#include "admin/admin.h"
#include "admin/maintenance.h"
#include "base/log.h"
#include "config/effective.h"
#include "dashboard/settings.h"
#include "serve/http/task.h"
#include "serve/serve.h"
#include "serve/state.h"
#include "text/html.h"
#include "platform/files.h"
#include "platform/share.h"
#include "text/size_words.h"
#include "text/unicode.h"
#include "time_words/time_words.h"
#include "registry/registry.h"
#include "store/root.h"

namespace ostrel::admin {

namespace {

using http::Request;
using http::Response;
using http::Task;

auto log() { return log_target("ostrel_store::admin"); }

std::string h(std::string_view s) { return text::escape_html(s); }

// Resolves links and dot segments so that two spellings of one place compare equal. fs::canonical
// fails for a path that does not exist, and then the path is kept as it was written instead of
// stopping the check.
fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Walks both paths part by part, so /data/ostrel2 is not inside /data/ostrel, as a plain text
// prefix would have it. Equal paths count as inside. It looks at the spelling alone and never at
// the disk, which is why callers put their paths through canonical_or_same first.
bool inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        // A trailing separator gives a path an empty last part. Skipping those on both sides makes
        // /data/ostrel/ and /data/ostrel match alike.
        if (o->empty()) continue;
        while (i != inner.end() && i->empty()) ++i;
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

// Takes off the quotes a path often has when pasted from a file manager: a typed "E:\data" with
// its quotes and spaces around it becomes E:\data. The second trim is for spaces that stood inside
// the quotes. Input of nothing but quotes and spaces comes out empty, which admin_start_move
// refuses.
std::string clean_target(std::string_view typed) {
    std::string_view t = text::trim(typed);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return std::string(text::trim(t));
}

// Share names are compared without regard to ASCII case, so \\NAS\Backups and \\nas\backups are
// one share; letters beyond ASCII must match exactly.
bool same_share(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

const fs::path& root_of(const AdminState& st) { return st.settings.serve.root; }

Response no_desk(AdminState& st) {
    return redirect_move_with_note(st, "Moving the data is not part of this build of the store.");
}

// Adds a sentence to the list only when the path lies inside the root. The root must have been
// through canonical_or_same already, as only the path is resolved here. The key is the name the
// sentence tells the reader to change on the settings page.
void note_path_inside_root(const fs::path& root, std::vector<std::string>& list, std::string_view what,
                           std::string_view key, const fs::path& path) {
    if (!inside(canonical_or_same(path), root)) return;
    list.push_back(std::string(what) + ", " + path.string() +
                   ", is inside the root.  A move would copy it with the data, and the settings would go on naming "
                   "the one left behind.  Put it beside the root and change \"" +
                   std::string(key) + "\" on the settings page first.");
}

}  // namespace

// An empty list means a move may start. The move page shows these sentences in place of its form,
// and admin_start_move asks again before it does anything, so a new reason added here takes effect
// in both.
std::vector<std::string> root_override_notes(const AdminState& st) {
    // This returns by itself, ahead of the other reasons, because the check of the settings file
    // further down dereferences settings_path, and so does admin_start_move once the list has come
    // back empty.
    if (!st.settings_path) {
        return {"This store was started without a settings file, so where its data is was said on its command line, "
                "which a move cannot change.  Give it a file - \"ostrel-store config init\" - and start it from "
                "that."};
    }
    std::vector<std::string> out;
    auto keys = config::collect_command_line_keys(st.settings.rows);
    // A root from the command line wins over the file at every start. The move ends by rewriting
    // store.root in the file, so the restarted store would open the old place again.
    if (std::find(keys.begin(), keys.end(), "store.root") != keys.end()) {
        out.push_back("The root was given on the command line (--root), which overrides the settings file, so a move "
                      "that changed the file would move nothing.  Start the store without --root.");
    }
    const fs::path root = canonical_or_same(root_of(st));
    note_path_inside_root(root, out, "The accounts file", "accounts", st.settings.serve.accounts);
    if (st.settings.log_dir) note_path_inside_root(root, out, "The log folder", "log_dir", *st.settings.log_dir);
    if (st.settings.serve.cert) note_path_inside_root(root, out, "The certificate", "cert", *st.settings.serve.cert);
    if (st.settings.serve.key) note_path_inside_root(root, out, "The certificate's key", "key", *st.settings.serve.key);
    // Removing the old copy after a move would take these with it.
    if (inside(canonical_or_same(*st.settings_path), root)) {
        out.push_back("The settings file, " + st.settings_path->string() +
                      ", is inside the root.  A move would copy it with the data, and the store would go on starting "
                      "from the one left behind.  Put it beside the root and start the store from there first.");
    }
    note_path_inside_root(root, out, "The home folder", "home", st.home);
    return out;
}

std::string render_move_progress(const MoveProgress& p) {
    std::string out = "<h3 id=\"progress\">Under way</h3>\n";
    out += "<p id=\"away\" class=\"warn\" hidden>The store is not answering just now.  At the end of a move it stops "
           "and is started again from the new place, which takes a moment; this page comes back when it has, and "
           "asks you to sign in again.</p>\n";
    out += "<p><b>" + h(p.sentence) + "</b></p>\n";
    // The counts are capped at their totals, so a count that has run past its total, say 120 bytes
    // of 100, shows as 100 of 100 and never as more than 100%.
    const std::uint64_t done = std::min(p.bytes_done, p.bytes_all);
    // A progress element needs a max above zero, so a move with no bytes to carry is drawn as 0 of
    // 1, an empty bar, and the percentage below avoids dividing by zero in the same case.
    out += "<p><progress value=\"" + std::to_string(done) + "\" max=\"" + std::to_string(p.bytes_all == 0 ? 1 : p.bytes_all) +
           "\" style=\"width: 100%; height: 1.4em\"></progress></p>\n";
    // Whole-number division rounds down: 1,999 of 2,000 bytes gives 99, and 100 appears only when
    // every byte is counted. The multiplication comes first, since done / bytes_all alone would be
    // 0 until the end.
    const std::uint64_t percent = p.bytes_all == 0 ? 0 : done * 100 / p.bytes_all;
    std::string line = text::size_words(static_cast<std::int64_t>(done)) + " of " +
                       text::size_words(static_cast<std::int64_t>(p.bytes_all)) + " (" + std::to_string(percent) +
                       "%), " + time_words::group_digits(static_cast<std::int64_t>(std::min(p.files_done, p.files_all))) +
                       " of " + time_words::group_digits(static_cast<std::int64_t>(p.files_all)) + " files, " +
                       time_words::duration_words(p.elapsed) + " so far";
    // Speed and time to go are optional; while either is missing its clause is left out, and the
    // sentence still reads whole because each brings its own comma.
    if (p.speed) line += ", " + text::size_words(static_cast<std::int64_t>(*p.speed)) + " a second";
    if (p.to_go) line += ", about " + time_words::duration_words(*p.to_go) + " to go";
    out += "<p>" + h(line) + ".</p>\n";
    out += "<p class=\"help\">From <code>" + h(p.from) + "</code> to <code>" + h(p.to) + "</code>, started " +
           h(time_words::stamp_with_ago(std::to_string(p.started_at))) + "." +
           (p.linking ? "  Both places are on one disk, so packs are linked into place rather than copied." : "") +
           "  This page keeps itself up to date.  It can be closed: the move goes on, and its end is said here, on "
           "the Maintenance page, and by mail if notifications are set up.</p>\n";
    // The button is offered only while the move says it can still be stopped. The move can pass
    // that point after the page was drawn, so admin_cancel_move goes by what cancel() answers and
    // not by the button having been there.
    if (p.can_cancel) {
        out += "<form method=\"post\" action=\"/maintenance/move/cancel\" onsubmit=\"return confirm('Cancel the move?  "
               "The store carries on from where it is.  What has been copied is kept, and a move to the same place "
               "picks it up.')\"><p><button type=\"submit\">Cancel the move</button></p></form>\n";
    }
    return out;
}

namespace {

// Asks for the page every five seconds and reloads only on a successful answer, so a store that is
// down never replaces the page with the browser's error. A failed fetch uncovers the "away"
// paragraph of render_move_progress instead. That paragraph is absent while only an old copy is
// being removed, hence the test for it. An answer with an error status does neither.
constexpr std::string_view kPolling =
    "<script>setInterval(function () { fetch(location.pathname, { cache: 'no-store' }).then(function (answer) { if "
    "(answer.ok) { location.reload(); } }).catch(function () { var away = document.getElementById('away'); if (away) { "
    "away.hidden = false; } }); }, 5000);</script>\n";

// Ends inside the open value attribute: whoever uses it must add the escaped name and then close
// the quote, the tag and the label. The password field below is complete as it stands, and has no
// value because a password is never sent back to the browser.
constexpr std::string_view kUserField =
    "<label>Name on the share <input type=\"text\" name=\"share_user\" size=\"30\" autocomplete=\"off\" "
    "placeholder=\"ostrel-store, or NAS\\ostrel-store\" value=\"";
constexpr std::string_view kPasswordField =
    "<label>Password <input type=\"password\" name=\"share_password\" size=\"30\" autocomplete=\"new-password\" "
    "placeholder=\"that account's password\"></label>";

// Needs st.move_desk to be set, which admin_move_page checks before rendering. Gives an empty
// string when the root is on no share the desk knows, so the caller can append the result without
// asking.
std::string render_share_sign_in_section(AdminState& st) {
    MoveDesk& desk = *st.move_desk;
    auto share = desk.share_of(root_of(st).native());
    if (!share) return {};
    std::string out = "<h3 id=\"sign-in\">Signing in to " + h(*share) + "</h3>\n";
    auto kept = desk.kept_sign_in(*share);
    if (!kept) {
        out += "<p>The data is on a share, and no name and password are kept for it: the store opens it as the account "
               "its service runs under.</p>\n";
    } else {
        out += "<p>The data is on a share, which the store signs in to as <b>" + h(kept->user) +
               "</b>, with a password given " + h(time_words::stamp_with_ago(std::to_string(kept->set))) +
#ifdef _WIN32
               " and kept sealed by Windows beside the settings file, for this machine only.</p>\n";
#else
               " and kept sealed beside the settings file, for this machine only.</p>\n";
#endif
    }
    if (auto trouble = desk.trouble(*share)) {
        out += "<p class=\"warn\">The store could not sign in, " +
               h(time_words::stamp_with_ago(std::to_string(trouble->when))) + ": " + h(trouble->said) + "</p>\n";
    }
    // The kept name is filled in but its password is not, so a changed password has to be typed
    // while the name can stand. The form posts to admin_sign_in_to_share.
    out += "<form method=\"post\" action=\"/maintenance/move/sign-in\" onsubmit=\"return confirm('Sign in to the share "
           "afresh?  The store lets go of it for a moment, and a computer backing up just then is told to come "
           "back.')\"><p>" +
           std::string(kUserField) + h(kept ? kept->user : "") + "\"></label> " + std::string(kPasswordField) +
           "</p><p class=\"help\">For a password changed on the server, or another account: the store lets go of the "
           "share, signs in with what is typed and looks at its data.  If that works the new name and password are "
           "kept; if not, the kept ones stay and the store signs in with them again.  A computer backing up "
           "meanwhile is told to come back.</p><p><button type=\"submit\" class=\"restart\">Sign in "
           "afresh</button></p></form>\n";
    return out;
}

// Draws one of several states: a move in progress and nothing after it, or else the last move's
// outcome with what it left, then the form for a new move or the reason there is none, then the
// share's sign-in. It only ever sets polls to true, so the caller must start it at false. It asks
// about files and the service, so it belongs on a blocking thread.
std::string render_move_body(AdminState& st, bool& polls) {
    MoveDesk& desk = *st.move_desk;
    std::string out;
    if (auto note = take_note(st.move_note_lock, st.move_note)) out += "<p class=\"warn\">" + h(*note) + "</p>\n";
    const fs::path& root = root_of(st);
    const bool on_share = desk.share_of(root.native()).has_value();
    out += "<p>The store's data - every account's backups, and the list of computers - is at <code>" + h(root.string()) +
           "</code>, on " + (on_share ? "a network share" : "this computer's own disk") +
           ".  A move copies everything to the new place while computers go on backing up, reads each file back and "
           "compares it, then closes for a minute or two to carry what arrived meanwhile, and starts again from the "
           "new place.  A computer that asks meanwhile is told to come back.</p>\n";
    out += "<p class=\"help\">A move changes nothing where the data is now: one that cannot finish leaves the store "
           "serving from here, and says so on this page and by mail when notifications are set up.  After a move the "
           "old copy is kept until it is removed.  Only the data moves: the store's own folder <code>" +
           h(st.home.string()) +
           "</code>, with the wording of its mail, the releases, the logs and the chores' scripts, stays where it "
           "is.</p>\n";
    // Returning here keeps the test, start, removal and sign-in forms off the page while a move
    // runs.
    if (auto moving = desk.progress()) {
        polls = true;
        out += render_move_progress(*moving);
        return out;
    }
    auto record = desk.record(st.home);
    bool old_copy_there = false;
    if (record) {
        // A record in any other state has no outcome to tell, so the section is left out even
        // though no move is in progress. An ended record without an end time is dated by its
        // start.
        const bool ended = record->state == MoveState::done || record->state == MoveState::failed ||
                           record->state == MoveState::cancelled;
        if (ended && !record->said.empty()) {
            const char* cls = record->state == MoveState::done ? "good" : record->state == MoveState::failed ? "warn" : "help";
            out += "<h3 id=\"last\">The last move</h3>\n<p class=\"" + std::string(cls) + "\">" +
                   h(time_words::stamp_with_ago(std::to_string(record->ended.value_or(record->started)))) + ": " +
                   h(record->said) + "</p>\n";
        }
        if (record->removal) out += "<p class=\"warn\">" + h(*record->removal) + "</p>\n";
        if (record->leftover) {
            // Escaped once here, so the pieces below put it into the page as it is; passing it
            // through h again would show the escapes themselves.
            const std::string path = h(record->leftover->path.string());
            const bool old = record->leftover->kind == LeftoverKind::old;
            // With the removal running the button gives way to a line saying so, and polling is
            // turned on so that the page notices when it is over.
            if (desk.removal_under_way()) {
                polls = true;
                out += "<p><code>" + path +
                       "</code> is being removed.  That can take a while; this page keeps itself up to date.</p>\n";
            } else {
                out += std::string("<form method=\"post\" action=\"/maintenance/move/remove\" onsubmit=\"return confirm('") +
                       (old ? "Remove the old copy?  It is the data as it was before the move, whole, and removing it "
                              "cannot be undone."
                            : "Remove the partial copy?  A move to the same place would otherwise pick it up rather "
                              "than start again.") +
                       "')\"><p><button type=\"submit\" class=\"restart\">" +
                       (old ? "Remove the old copy" : "Remove the partial copy") + "</button> <span class=\"help\">" +
                       (old ? "The data as it was before the move is still at <code>" + path +
                                  "</code>, whole and untouched.  Remove it once the store has run from its new place "
                                  "for as long as you like - a verification, from Maintenance, is a good thing to wait "
                                  "for."
                            : "What the move had copied is still at <code>" + path +
                                  "</code>.  A move to the same place picks it up rather than starting again; removing "
                                  "it frees the room.") +
                       "</span></p></form>\n";
            }
            // Only a whole old copy that is still on disk holds back the next move. A partial copy
            // does not, since a move to the same place picks it up. If the disk cannot say whether
            // the folder exists, it counts as gone and the form is offered.
            old_copy_there = old && platform::exists(record->leftover->path).value_or(false);
        }
    }
    out += "<h3 id=\"where\">Move the data</h3>\n";
    if (old_copy_there) {
        out += "<p class=\"help\">The data can be moved again once the old copy from the last move has been removed: a "
               "new move would otherwise forget it was there.</p>\n";
    } else if (auto notes = root_override_notes(st); !notes.empty()) {
        for (const auto& n : notes) out += "<p class=\"warn\">" + h(n) + "</p>\n";
    } else {
        // The last test and the typed name are copied out under their locks, so the page is built
        // from one consistent result even if another request stores a new one meanwhile, and no
        // lock is held while HTML is put together.
        std::optional<PlaceCheck> check;
        {
            std::lock_guard lock(st.move_check_lock);
            check = st.move_check;
        }
        std::string user;
        {
            std::lock_guard lock(st.move_user_lock);
            user = st.move_user;
        }
        const bool tested_on_share = check && desk.share_of(check->target.native()).has_value();
        // Good means a test was made and found no problem; no test at all is not good. It decides
        // whether the move button appears below, and gives the test button its other look.
        const bool good = check && check->problems.empty();
        out += "<form method=\"post\" action=\"/maintenance/move/test\"><p><label>Where the data should go <input "
               "type=\"text\" name=\"target\" size=\"60\" value=\"" +
               h(check ? check->target.string() : "") +
#ifdef _WIN32
               "\" placeholder=\"E:\\OstrelStore\\data, or \\\\nas\\backups\\ostrel\" "
               "oninput=\"if (this.value.trim().startsWith('\\\\\\\\')) { "
               "document.getElementById('share-sign-in').open = true; }\"></label></p>\n"
               "<p class=\"help\">A folder that is empty, or not there yet, on another disk or a share.  Name a share "
               "by its \\\\server\\share path: the store looks as the account its service runs under, which does not "
               "see drive letters mapped for a person.  The test writes a few megabytes, reads them back, keeps a "
               "small database, measures what there is to carry against the room, and leaves nothing behind.</p>\n";
        // The section opens by itself when a name was typed for the last test or the tested place
        // is on a share, so that the name and password fields are in view where they are likely to
        // be needed again.
        out += std::string("<details id=\"share-sign-in\"") + (!user.empty() || tested_on_share ? " open" : "") +
               "><summary>A share that asks for a name and password</summary><p>" + std::string(kUserField) + h(user) +
               "\"></label> " + std::string(kPasswordField) +
               "</p><p class=\"help\">Only for a share that asks who is there: an account on that server with rights "
               "to read and write in the share, best one made for the store alone.  The service runs as the machine's "
               "own account, which a NAS does not know.  Leave both empty for a disk, or a share the machine's account "
               "can open.  The password is kept sealed by Windows beside the settings file, for this machine only, "
               "when the move starts, and is not shown again.</p></details>\n";
#else
               // The machine mounts a share here, with its own sign-in: there is nothing to sign in to.
               "\" placeholder=\"/mnt/big/ostrel, or /mnt/nas/ostrel where a share is mounted\"></label></p>\n"
               "<p class=\"help\">A folder that is empty, or not there yet, on another disk or a share.  Name a share "
               "by where it is mounted: the store looks as the account its service runs under, so the machine mounts "
               "the share, with whatever name and password it asks for, not a person's session.  The test writes a "
               "few megabytes, reads them back, keeps a small database, measures what there is to carry against the "
               "room, and leaves nothing behind.</p>\n";
        (void)user;
        (void)tested_on_share;
#endif
        out += std::string("<p><button type=\"submit\"") + (good ? " class=\"restart\"" : "") +
               ">Test this place</button></p></form>\n";
        if (check) {
            out += "<h3 id=\"test\">What the test found</h3>\n<p>At <code>" + h(check->target.string()) +
                   "</code>:</p>\n<ul>\n";
            for (const auto& f : check->findings) out += "<li>" + h(f) + "</li>\n";
            for (const auto& p : check->problems) out += "<li class=\"warn\">" + h(p) + "</li>\n";
            out += "</ul>\n";
            if (!good) {
                out += "<p>Nothing is moved until a test finds no problem.</p>\n";
            } else {
                // A warning and no more: the move can still be started. Without a service_look
                // there is no telling, and the store is then treated as not being a service.
                if (!st.service_look || !st.service_look->look(st.settings_path).is_the_service) {
                    out += "<p class=\"warn\">This store is not running as a service.  When the move ends the store "
                           "stops, to be started again by hand, and no computer can back up until it is.  A service is "
                           "started again by itself.</p>\n";
                }
                // The tested path travels in the hidden field and comes back to admin_start_move
                // as the form's target, so it need not be typed a second time.
                out += "<form method=\"post\" action=\"/maintenance/move/start\" onsubmit=\"return confirm('Move the "
                       "store\\'s data to the place just tested?  The store goes on serving while it copies, closes "
                       "for a minute or two at the end, and starts again from the new place.')\"><input "
                       "type=\"hidden\" name=\"target\" value=\"" +
                       h(check->target.string()) +
                       "\"><p><button type=\"submit\">Move the data there</button> <span class=\"help\">The store goes "
                       "on serving while it copies.  How long that takes is the size of the store over the speed of "
                       "the slower disk, twice over, since everything is read back.</span></p></form>\n";
            }
        }
    }
    // Reached whether or not a new move is possible, because a changed share password has to be
    // put right even when an old copy or an override note holds back the move.
    out += render_share_sign_in_section(st);
    return out;
}

}  // namespace

std::optional<std::string> root_share_line(AdminState& st, bool* troubled) {
    // Cleared before anything else, so that both early returns, for a mounted share and for no
    // share, leave the caller a definite false.
    if (troubled != nullptr) *troubled = false;
    const std::string root = root_of(st).native();
    // A store built without a move desk still falls through to the mount table, so a mounted share
    // is named even when moving is not available.
    std::optional<std::string> share = st.move_desk ? st.move_desk->share_of(root) : std::nullopt;
    if (!share) {
        // A share the machine mounted: reached as whoever the service runs as, with the
        // mount's own credentials; there is nothing to sign in to here.
        auto mounted = platform::mounted_share_of(root);
        if (!mounted) return std::nullopt;
        return "The data is on the share <code>" + h(*mounted) +
               "</code>, which the store opens as the account its service runs under.";
    }
    auto kept = st.move_desk->kept_sign_in(*share);
    const std::string how = kept ? "which the store signs in to as <b>" + h(kept->user) + "</b>"
                                 : std::string("which the store opens as the account its service runs under");
    if (troubled != nullptr) *troubled = st.move_desk->trouble(*share).has_value();
    return "The data is on the share <code>" + h(*share) + "</code>, " + how +
           ".  A name or password that has changed on that server is given under <a "
           "href=\"/maintenance/move#sign-in\">Signing in to " +
           h(*share) + "</a>.";
}

Task<Response> admin_move_page(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    // Said in the page itself. The actions answer this case by redirecting here with a note, and
    // the page doing the same would redirect to itself without end.
    if (!st->move_desk) {
        co_return html_page(page_text(*st, "", "maintenance",
                                      "<p class=\"warn\">Moving the data is not part of this build of the store.</p>\n"));
    }
    // Rendering reads files and asks the service manager, so it runs on a blocking thread. The
    // lambda holds its own st, which keeps the state alive until it is done.
    auto job = [st] {
        bool polls = false;
        // The body is built before the head although it comes later in the page, because only
        // building it tells whether the polling script is wanted.
        std::string body = render_move_body(*st, polls);
        std::string out(page_head());
        if (polls) out += kPolling;
        out += who_line(*st);
        out += page_heading(st->settings, "");
        out += render_nav("maintenance");
        out += "<h2>Moving the data</h2>\n<p><a href=\"/maintenance\">Back to Maintenance</a></p>\n";
        out += body;
        out += kPageTail;
        return out;
    };
    co_return html_page(co_await http::blocking(job));
}

Task<Response> admin_test_move_target(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<MoveForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!st->move_desk) co_return no_desk(*st);
    if (st->move_desk->progress()) co_return see_other("/maintenance/move");
    const std::string target = clean_target(form->target);
    const auto share = st->move_desk->share_of(target);
    const std::string user(text::trim(form->share_user));
    const std::string& password = form->share_password;
    {
        // Remembered before the test runs, so the name is filled in again even when the test
        // fails. The password is not part of this.
        std::lock_guard lock(st->move_user_lock);
        st->move_user = user;
    }
    std::optional<std::pair<std::string, ShareSignIn>> earlier;
    {
        std::lock_guard lock(st->move_sign_in_lock);
        earlier = st->move_sign_in;
    }
    // Chooses what check_place signs in with. A name and a password typed together are used as
    // they are. A name alone looks for a password already known, first from the last test and then
    // among the kept ones. With both fields empty it stays unset and the place is tried without a
    // sign-in from here.
    std::optional<ShareSignIn> credentials;
    if (!user.empty() && !password.empty()) {
        credentials = ShareSignIn{user, password};
    } else if (!user.empty() && !share) {
        credentials = ShareSignIn{user, ""};
    } else if (!user.empty() && earlier && same_share(earlier->first, *share) && earlier->second.user == user) {
        // The password field comes back empty after each test, so testing a second folder on the
        // same share with the same name would otherwise mean typing the password again. A
        // different name or share does not get the earlier password.
        credentials = earlier->second;
    } else if (!user.empty()) {
        // When the kept sign-in is for this very name, credentials stays unset and no empty
        // password is put in its place. Any other name goes on with an empty password, so that the
        // test itself tells how the server answers.
        auto kept = st->move_desk->kept_sign_in(*share);
        if (!kept || kept->user != user) credentials = ShareSignIn{user, ""};
    } else if (!password.empty()) {
        // Recorded as the result of a test that found a problem, so it is shown where test results
        // are and no move button is offered, though nothing on the disk or the share was touched.
        PlaceCheck refused;
        refused.target = target;
        refused.problems.push_back(
            "A password was typed with no name beside it.  Give the name it belongs to, as the server knows it.");
        std::lock_guard lock(st->move_check_lock);
        st->move_check = std::move(refused);
        co_return see_other("/maintenance/move#test");
    }
    auto job = [desk = st->move_desk, root = root_of(*st), target, credentials] {
        return desk->check_place(root, target, credentials);
    };
    PlaceCheck outcome;
    try {
        outcome = co_await http::blocking(job);
    } catch (...) {
        // A failure to run the test is stored as a result with one problem. Leaving the previous
        // result in place would show an older place, perhaps a good one, as the answer to this
        // request.
        outcome = PlaceCheck{};
        outcome.target = target;
        outcome.problems.push_back("The test could not be run.");
    }
    {
        std::lock_guard lock(st->move_sign_in_lock);
        // Only a sign-in that worked in this test is held for admin_start_move to keep; any other
        // outcome drops the one from before. This has to come before the result is moved into
        // st->move_check below, because it reads signed_in from it.
        if (outcome.signed_in && share && credentials) {
            st->move_sign_in = std::make_pair(*share, *credentials);
        } else {
            st->move_sign_in.reset();
        }
    }
    {
        std::lock_guard lock(st->move_check_lock);
        st->move_check = std::move(outcome);
    }
    co_return see_other("/maintenance/move#test");
}

Task<Response> admin_start_move(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<MoveForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!st->move_desk) co_return no_desk(*st);
    // Asked again because the page may have been drawn before things changed. It also guarantees
    // that settings_path is set, which the rewrite function below relies on.
    if (auto notes = root_override_notes(*st); !notes.empty()) {
        std::string joined;
        for (const auto& n : notes) joined += (joined.empty() ? "" : "  ") + n;
        co_return redirect_move_with_note(*st, joined);
    }
    const std::string target = clean_target(form->target);
    if (target.empty()) co_return redirect_move_with_note(*st, "Type where the data should go, and test it.");
    // The sign-in is kept before the move starts, since the store opens the new place on its own
    // after the restart. If keeping fails, nothing has begun and the answer can say so. When no
    // sign-in is held for this share, what is already kept is left as it is.
    if (auto share = st->move_desk->share_of(target)) {
        std::optional<std::pair<std::string, ShareSignIn>> held;
        {
            std::lock_guard lock(st->move_sign_in_lock);
            held = st->move_sign_in;
        }
        if (held && same_share(held->first, *share)) {
            auto kept = st->move_desk->keep_sign_in(*share, held->second);
            if (!kept) {
                co_return redirect_move_with_note(
                    *st, "The name and password for " + *share + " could not be kept (" + kept.error() +
                             "), and without them the store would not find its data when it started again.  Nothing "
                             "was moved.");
            }
        }
    }
    MoveStart start;
    start.root = root_of(*st);
    start.home = st->home;
    start.target = target;
    start.by = read_admin_login(*st).name;
    // Called by the move after this request has been answered, so it holds its own copies of the
    // settings path and the home folder. It writes both store.root and store.home in one save, and
    // hands a failed save back to the move as its error.
    start.rewrite_settings = [file = *st->settings_path, home = st->home](const fs::path& new_root)
        -> Worded<void> {
        dashboard::SettingsForm form{{"store.root", new_root.string()}, {"store.home", home.string()}};
        auto saved = dashboard::save_settings_form(file, form);
        if (!saved) return tl::unexpected(saved.error());
        return {};
    };
    start.restart = ask_restart(st, "the move of the data, to serve from its new place,");
    auto started = st->move_desk->start(std::move(start));
    // A refused start returns before the clearing below, so the tested place, the name and the
    // held sign-in are still there for another try. Once the move has begun they are spent, and
    // the page starts the next move with a blank form.
    if (!started) co_return redirect_move_with_note(*st, started.error());
    {
        std::lock_guard lock(st->move_check_lock);
        st->move_check.reset();
    }
    {
        std::lock_guard lock(st->move_sign_in_lock);
        st->move_sign_in.reset();
    }
    {
        std::lock_guard lock(st->move_user_lock);
        st->move_user.clear();
    }
    co_return see_other("/maintenance/move");
}

// cancel() answers false both when there is no move and when it is past copying, so the one
// sentence has to cover both. A true answer means the move was asked to stop, which may not have
// happened yet when the page is next drawn.
Task<Response> admin_cancel_move(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!st->move_desk) co_return no_desk(*st);
    co_return redirect_move_with_note(
        *st, st->move_desk->cancel() ? "The move is stopping.  The store carries on from where it is."
                                     : "There is no move to cancel, or it is too near done: the store has closed for "
                                       "the last of it, which takes a minute or two.");
}

Task<Response> admin_remove_old_copy(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!st->move_desk) co_return no_desk(*st);
    // What is removed is decided by the desk from the home folder and the current root; the
    // request names no path. Success means only that the removal began, and the page then follows
    // it through removal_under_way.
    auto job = [desk = st->move_desk, home = st->home, root = root_of(*st)] { return desk->remove_leftover(home, root); };
    auto started = co_await http::blocking(job);
    co_return redirect_move_with_note(
        *st, started ? "Removing " + started->string() + ".  That can take a while." : started.error());
}

Task<Response> admin_sign_in_to_share(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<MoveForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!st->move_desk) co_return no_desk(*st);
    MoveDesk& desk = *st->move_desk;
    // A copy, not a reference, as it is used across the wait and captured by the job. All the
    // refusals below come before the job, so none of them costs the store its connection.
    const fs::path root = root_of(*st);
    auto share = desk.share_of(root.native());
    if (!share) co_return redirect_move_with_note(*st, "The data is not on a share that is signed in to from here.");
    if (desk.progress()) co_return redirect_move_with_note(*st, "A move is under way.  Sign in afresh when it has ended.");
    const std::string user(text::trim(form->share_user));
    if (user.empty()) {
        co_return redirect_move_with_note(*st, "Give the name to sign in to the share as, as the server knows it.");
    }
    // The chore runs in a process of its own that works in the same data, and dropping the share
    // would break it off in the middle. The sentence from chore_under_way opens the note, so the
    // reader sees which chore it is.
    if (auto chore = chore_under_way(root)) {
        co_return redirect_move_with_note(
            *st, *chore + "  Signing in afresh would cut it off from the data; do it when that has finished.");
    }
    if (!st->settings_path) {
        co_return redirect_move_with_note(
            *st, "This store was started without a settings file, so there is nowhere to keep a name and password beside.");
    }
    auto job = [st, share = *share, user, password = form->share_password, root]() -> std::string {
        MoveDesk& d = *st->move_desk;
        std::optional<ShareSignIn> before;
        // Read before the share is let go, to have something to go back to. It stays empty both
        // when nothing is kept and when what is kept could not be unsealed.
        if (auto kept = d.kept_unsealed(share); kept && *kept) before = **kept;
        // The old connection has to go first: Windows refuses a second set of credentials for a
        // server while a connection under the first is open, and the new password would not really
        // be tried.
        d.disconnect(share);
        auto connected = d.connect(share, ShareSignIn{user, password});
        std::string error;
        if (connected) {
            // Being let in to the share does not yet mean the account may write in the store's
            // folder, so the folder itself is tried before the sign-in counts as working.
            if (auto probed = serve::probe_folder_writable(root); !probed) {
                error = user + " was let in, but the store's data at " + root.string() +
                        " could not be worked in: " + probed.error().message() + ".";
            }
        } else {
            error = connected.error();
        }
        std::string note;
        if (error.empty()) {
            // Kept only after both the sign-in and the probe have succeeded, so a mistyped
            // password never replaces one that worked. If keeping fails the connection stays up,
            // and the note warns about the next start.
            auto kept = d.keep_sign_in(share, ShareSignIn{user, password});
            if (kept) {
                log()->info("signed in to {} afresh as {}, from the settings page; that name and its password are kept "
                            "from now on",
                            share, user);
                note = "The store signed in to " + share + " as " + user +
                       " and can work in its data there.  That name and its password are kept from now on.";
            } else {
                note = "The store signed in to " + share + " as " + user +
                       " and can work in its data there, but the name and password could not be kept: " + kept.error() +
                       ".  The store will not be able to sign in by itself when it next starts.";
            }
        } else {
            // Lets go of the new sign-in, which may have succeeded with only the probe failing,
            // then goes back to the earlier one. With nothing to go back to, the probe alone tells
            // whether the data can be reached as the service's own account. The note's ending
            // follows from that.
            d.disconnect(share);
            bool back = true;
            if (before) back = d.connect(share, *before).has_value();
            if (back) back = serve::probe_folder_writable(root).has_value();
            log()->warn("signing in to {} afresh as {}, from the settings page, did not work: {}", share, user, error);
            note = "The store could not sign in to " + share + " as " + user + ": " + error + "  Nothing was changed: " +
                   (back ? "the store is signed in as it was, and can work in its data."
                         : "what was kept is still kept, though the store cannot reach its data with it either just now.");
        }
        // Done after success and failure alike, because the share was let go in both cases and
        // what the store held open there may no longer work. A registry that does not open again
        // is logged and does not change the note.
        if (auto serving = serving_store(*st)) {
            serving->chunk_store.forget_open_accounts();
            if (auto reopened = reopen_registry(*serving->registry); !reopened) {
                log()->warn("the registry could not be opened again after signing in to {} afresh: {}", share,
                            reopened.error().message());
            }
        }
        return note;
    };
    std::string note;
    try {
        note = co_await http::blocking(job);
    } catch (...) {
        note = "Signing in afresh could not be tried.";
    }
    co_return redirect_move_with_note(*st, note);
}

}  // namespace ostrel::admin
