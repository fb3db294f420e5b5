// Changing, removing and letting go of accounts; signing computers out and removing
// computers and archives. Each answers 303 to the Accounts page with its outcome. Only what
// happened is logged, and every posted value in a log line goes through text::escape_controls.

#include <algorithm>

#include "accounts/accounts.h"
#include "admin/accounts.h"
#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/session.h"
#include "base/log.h"
#include "collect/removal.h"
#include "notify/notify.h"
#include "serve/state.h"
#include "text/plural.h"
#include "text/quote.h"
#include "text/size_words.h"
#include "text/unicode.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;

namespace {

using text::plural;

// The three cases are distinct: no value means no limit, while 0 is a plan that has lapsed. Zero
// has to be caught before size_words, or it would be worded as an ordinary size.
std::string plan_change_words(std::optional<std::uint64_t> plan) {
    if (!plan) return "no limit";
    if (*plan == 0) return "a lapsed plan";
    return text::size_words(*plan) + " to hold";
}

// Appended to a finished sentence, hence the two spaces in front.
constexpr std::string_view kDropped = "  Nothing of the account was left, so its directory went too.";

}  // namespace

// Compares each posted field with the account as it stands and saves only what differs, in the
// order password, plan, note. The words gathered in changes serve both the log line and the
// answer.
Task<Response> admin_update_account(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<UpdateAccountForm>(req);
    if (!f) co_return std::move(f.error());
    // require_session gives a response only when the request must not go on; an empty result lets
    // the handler continue.
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    const auto& path = st->settings.serve.accounts;

    // Parsed before the first write, so a quota that cannot be read refuses the whole form and
    // leaves the password and note alone.
    auto plan = accounts::parse_quota(f->quota);
    if (!plan) co_return redirect_accounts_error(plan.error());
    auto list = accounts::list_accounts(path);
    if (!list) co_return redirect_accounts_error(list.error().message());
    // The form carries the account's id, but the setters below take its name, so the id is looked
    // up in the list first. The account may have gone since the page was drawn.
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& a) { return a.id == f->id; });
    if (it == list->end()) co_return redirect_accounts_error("there is no such account here any more");
    // A copy of the account as it stood before the changes; the comparisons below run against it.
    const accounts::AccountSummary account = *it;

    std::vector<std::string> changes;
    // A blank password field means keep the present one.
    if (!f->password.empty()) {
        // The captures are copies, path included although it is a reference here, so the job does
        // not depend on the settings or the form while it runs.
        auto job = [path, name = account.name, password = f->password] {
            return run_job([&] { return accounts::set_account_password(path, name, password); });
        };
        auto set = co_await http::blocking(job);
        // There are two layers of result: the outer error is about running the job, the inner one
        // is set_account_password's own answer. Both must be checked before the change is counted.
        if (!set) co_return redirect_accounts_error("the password could not be set: " + set.error());
        if (!*set) co_return redirect_accounts_error(set->error().message());
        changes.emplace_back("a new password");
    }
    // Written only on a difference, so saving the form untouched does not report a plan change.
    if (*plan != account.quota_bytes) {
        auto set = accounts::set_account_quota(path, account.name, *plan);
        if (!set) co_return redirect_accounts_error(set.error().message());
        changes.push_back(plan_change_words(*plan));
    }
    // The trimmed text decides whether there is a change, so spaces typed around an unchanged note
    // do not count as one. The setter is given the text as posted.
    if (text::trim(f->note) != account.note) {
        auto set = accounts::set_account_note(path, account.name, f->note);
        if (!set) co_return redirect_accounts_error(set.error().message());
        changes.emplace_back("the note");
    }
    // Returns ahead of the log call, so a form that changed nothing leaves no line there.
    if (changes.empty()) co_return redirect_accounts_ok(account.name + ": nothing changed.");
    std::string joined;
    // The separator goes before each item but the first: a password and a note change give "a new
    // password, the note".
    for (const auto& c : changes) joined += (joined.empty() ? "" : ", ") + c;
    log_target("ostrel_store::admin")
        ->info("the account {} was changed from the settings page: {}", text::escape_controls(account.name), joined);
    co_return redirect_accounts_ok(account.name + ": " + joined + ".");
}

// Takes away the credential only. The stored data is a separate step, admin_let_go_account, which
// refuses as long as the credential exists, so this one has to come first. remove_account is given
// the id and hands back the name for the log and the answer.
Task<Response> admin_remove_account(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<AccountIdForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto removed = accounts::remove_account(st->settings.serve.accounts, f->id);
    if (!removed) co_return redirect_accounts_error(removed.error().message());
    log_target("ostrel_store::admin")
        ->warn("the account {} was removed from the settings page; what it stored is untouched", text::escape_controls(*removed));
    co_return redirect_accounts_ok("Removed " + *removed +
                                   "'s credentials.  Nothing can sign in as it now; what it stored is still there, and "
                                   "adding an account of the same name gives it back.");
}

// Removes the directory left behind by an account whose credential is already gone. It works
// through the running store's own chunk store and registry, so it is refused when nothing is
// serving.
Task<Response> admin_let_go_account(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<LetGoForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_accounts_error("an account's directory can be let go only while the store is serving");
    // An id that still resolves to a name has a credential, and its directory must stay.
    if (serving->accounts->account_name(f->account))
        co_return redirect_accounts_error("that account still has a credential; remove the account first");
    auto job = [serving, root = st->settings.serve.root, account = f->account] {
        return run_job([&] {
            return collect::let_go_account(serving->chunk_store, root, *serving->registry,
                                           account);
        });
    };
    auto gone = co_await http::blocking(job);
    if (!gone) co_return redirect_accounts_error("the directory could not be removed: " + gone.error());
    if (!*gone) co_return redirect_accounts_error(gone->error());
    log_target("ostrel_store::admin")
        ->warn("what was left of the account {} was removed from the settings page", text::escape_controls(f->account));
    // The two stars pass the job's result and then let_go_account's result, reaching the byte
    // count.
    co_return redirect_accounts_ok("Let go of " + f->account + ": its directory, with about " +
                                   text::size_words(static_cast<std::int64_t>(**gone)) +
                                   " of chunks nothing referenced.");
}

// Revokes one computer in the registry and leaves its archives alone. The outcome's kind decides
// what follows: only a sign-out that happened now reaches the log and the notification.
Task<Response> admin_sign_out_computer(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<ComputerForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_accounts_error("computers can be signed out only while the store is serving");
    auto out = serving->registry->revoke_device(f->account, f->device, "operator");
    if (!out) co_return redirect_accounts_error("that computer could not be signed out: " + store_error_text(out.error()));
    const auto& row = out->row;
    // The two "already" cases answer and leave here, so pressing the button twice does not send a
    // second notification.
    switch (out->kind) {
        case SignOutOutcome::Kind::AlreadyReplaced:
            co_return redirect_accounts_ok(row.label + " was already replaced - " + device_standing_text(row) + ".");
        case SignOutOutcome::Kind::AlreadySignedOut:
            co_return redirect_accounts_ok(row.label + " was already " + device_standing_text(row) + ".");
        case SignOutOutcome::Kind::SignedOut:
            break;
    }
    log_target("ostrel_store::admin")
        ->warn("the computer {} ({}) on {} was signed out from the settings page; its archives are untouched",
               text::escape_controls(row.label), text::escape_controls(row.device_id), text::escape_controls(f->account));
    notify::notify(config::NotifyEvent::computer_signed_out, row.label + " (" + f->account + ")",
                   row.label + " was signed out of " + f->account +
                       " from the settings page.  Its archives are untouched and wait for a replacement.");
    co_return redirect_accounts_ok(row.label +
                                   " is signed out.  Its next backup is refused, with a message saying so.  Its "
                                   "archives are still there, and signing in again on it and choosing that it "
                                   "replaces itself gives them back.");
}

// Removes a computer with its archives, then the account's directory if that leaves it empty. Both
// steps run in one blocking job, and their results come back together in Done.
Task<Response> admin_remove_computer(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<ComputerForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_accounts_error("computers can be removed only while the store is serving");
    // The account may have lost its credential while its computers remain, so a missing name is
    // not an error: the id is shown in its place, and has_credential is passed on to the directory
    // step.
    auto name = serving->accounts->account_name(f->account);
    const bool has_credential = name.has_value();
    struct Done {
        collect::RemovedComputer removed;
        bool dropped = false;
    };
    auto job = [serving, root = st->settings.serve.root, account = f->account, device = f->device,
                shown = name.value_or(f->account), has_credential] {
        return run_job([&]() -> Worded<Done> {
            auto& chunks = serving->chunk_store;
            // The archives go first, since the directory can become empty only once they are gone.
            // If this step fails, the directory is not touched.
            auto removed = collect::remove_computer_archives(chunks, root, *serving->registry, account, device, shown);
            if (!removed) return tl::unexpected(removed.error());
            auto dropped = collect::drop_account_dir_if_empty(chunks, root, *serving->registry, account, has_credential);
            if (!dropped) return tl::unexpected(dropped.error());
            // The summary and the computer's row travel out of the job in Done, because the log
            // line and the answer are worded from them afterwards.
            return Done{std::move(*removed), *dropped};
        });
    };
    auto done = co_await http::blocking(job);
    // The outer error is about running the job and gets an introduction here; the inner one is
    // already worded for the page and is shown as it is.
    if (!done) co_return redirect_accounts_error("the computer could not be removed: " + done.error());
    if (!*done) co_return redirect_accounts_error(done->error());
    const auto& d = **done;
    const auto& s = d.removed.summary;
    const auto& row = d.removed.computer;
    log_target("ostrel_store::admin")
        ->warn("the computer {} ({}) was removed from the settings page with {} archive(s) holding {} run(s)",
               text::escape_controls(row.label), text::escape_controls(row.device_id), s.archives_removed, s.runs_removed);
    // plural supplies just the ending, so the counts 1 and 3 read "1 archive holding 3 runs". The
    // size is given as "about", and the space comes back only with a later collection.
    co_return redirect_accounts_ok("Removed " + row.label + " and " + std::to_string(s.archives_removed) + " archive" +
                                   plural(s.archives_removed) + " holding " + std::to_string(s.runs_removed) + " run" +
                                   plural(s.runs_removed) + ", about " +
                                   text::size_words(static_cast<std::int64_t>(s.about_bytes)) +
                                   ".  The space is freed by the next collection." +
                                   (d.dropped ? std::string(kDropped) : std::string()));
}

// Follows the same course as admin_remove_computer, but for a single archive, named by its set,
// and without touching the computer it belongs to.
Task<Response> admin_remove_archive(AdminStatePtr st, Request& req) {
    auto f = co_await read_form<ArchiveForm>(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_accounts_error("archives can be removed only while the store is serving");
    // Only whether a credential exists matters here, not the name. It is looked up before the job
    // and carried in by value.
    const bool has_credential = serving->accounts->account_name(f->account).has_value();
    struct Done {
        collect::RemovalSummary summary;
        bool dropped = false;
    };
    auto job = [serving, root = st->settings.serve.root, account = f->account, set = f->set, has_credential] {
        return run_job([&]() -> Worded<Done> {
            auto& chunks = serving->chunk_store;
            auto removed = collect::remove_archive(chunks, root, *serving->registry, account, set);
            if (!removed) return tl::unexpected(removed.error());
            // Tried after each archive removal, as this one may have been the last thing in the
            // account's directory. The flag it gives decides whether the answer ends with
            // kDropped.
            auto dropped = collect::drop_account_dir_if_empty(chunks, root, *serving->registry, account, has_credential);
            if (!dropped) return tl::unexpected(dropped.error());
            return Done{*removed, *dropped};
        });
    };
    auto done = co_await http::blocking(job);
    if (!done) co_return redirect_accounts_error("the archive could not be removed: " + done.error());
    if (!*done) co_return redirect_accounts_error(done->error());
    const auto& d = **done;
    log_target("ostrel_store::admin")
        ->warn("the archive {} was removed from the settings page: {} run(s)", text::escape_controls(f->set), d.summary.runs_removed);
    co_return redirect_accounts_ok("Removed the archive " + f->set + ": " + std::to_string(d.summary.runs_removed) +
                                   " run" + plural(d.summary.runs_removed) + ", about " +
                                   text::size_words(static_cast<std::int64_t>(d.summary.about_bytes)) +
                                   ".  The space is freed by the next collection." +
                                   (d.dropped ? std::string(kDropped) : std::string()));
}

}  // namespace ostrel::admin
