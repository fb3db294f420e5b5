// POST /service/install and POST /service/remove: the settings page starts the store's own
// program to install or remove the service (or removes it itself when it is the service), and
// a thread of its own turns the outcome file into a note - and, once the service is
// registered, into the stop that lets it take over.

#include <thread>

#include <fmt/format.h>

#include "admin/accounts.h"
#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/service_actions.h"
#include "admin/session.h"
#include "admin/shell.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;

namespace {

// Returns the logger under the target name that admin_make_certificate also uses, so these
// messages are filtered together with its own.
auto log() { return log_target("ostrel_store::admin"); }

// An unreadable, missing or blank file gives nullopt, which both watchers take as "no answer yet"
// and try again, so a read that fails is never reported as a failed installation. The trim lets
// "installed" followed by a line break equal the bare word the watchers compare with.
std::optional<std::string> read_outcome(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    std::string_view t = text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Only the beginning is compared, because the rest of the text is the reason. "failed: no access"
// ends up in the note as "The service was not installed - it failed: no access".
bool is_failure(std::string_view t) { return t.size() >= 6 && t.starts_with("failed"); }

// Puts two spaces between sentences and none before the first: {"A.", "B."} becomes "A.  B.", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) out += (out.empty() ? "" : "  ") + s;
    return out;
}

// The text goes into the page as it is, markup included, without escaping. Callers here pass only
// literals and the result of permission(); anything that comes from a request or a file would have
// to be escaped first.
Response bare_page(std::string_view text) {
    std::string out(page_head());
    out += text;
    out += kPageTail;
    return html_page(std::move(out));
}

// Tests the same may_manage flag that is handed to run_elevated, so the page speaks of a prompt
// only when the flag is unset. The two trailing spaces separate it from the sentence that follows.
std::string permission(const UnattendedShown& shown) {
    return shown.may_manage ? "" : "Windows is asking for permission on this computer's own screen: say yes there.  ";
}

// Builds the arguments for the store's own program. With word "install", handover 4242 and tasks
// they read: --config FILE service install --handover 4242 --with-tasks --note NOTE. The optional
// parts are left out altogether, not passed empty.
std::vector<std::string> command_args(const fs::path& settings_file, std::string_view word,
                                      std::optional<unsigned> handover, bool with_tasks, const fs::path& note) {
    std::vector<std::string> a = {"--config", settings_file.string(), "service", std::string(word)};
    if (handover) a.insert(a.end(), {"--handover", std::to_string(*handover)});
    if (with_tasks) a.emplace_back("--with-tasks");
    a.insert(a.end(), {"--note", note.string()});
    return a;
}

// Installing and removing share this one name, so each handler deletes the file before it starts
// the helper; otherwise a watcher could read the answer to an earlier request.
fs::path change_file(const AdminState& st) { return st.home / "service-change.txt"; }

}  // namespace

// Sleeps and reads in a blocking loop, so it needs a thread of its own. With the default values it
// gives up after 300 rounds of 500 ms, about 150 seconds. Text that is neither a success word nor
// a failure keeps it waiting.
void watch_service_install(const fs::path& outcome, AdminStatePtr st, int rounds, std::chrono::milliseconds pause) {
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(pause);
        auto text = read_outcome(outcome);
        if (!text) continue;
        if (*text == "installed" || *text == "started") {
            log()->info("the service is registered; stopping so that it can take over");
            // No note is set on this path: the process is about to end, and the service takes over
            // in its place.
            st->stop_request.notify();
            return;
        }
        if (is_failure(*text)) {
            // Control characters are escaped for the log because the text comes from a file. The
            // note keeps the raw text, as render_unattended_section escapes it for HTML when it is
            // shown.
            log()->warn("installing the service {}", text::escape_controls(*text));
            set_service_note(*st, "The service was not installed - it " + *text);
            return;
        }
    }
    set_service_note(*st, "Nothing was installed: Windows' prompt was declined, or nobody answered it.");
}

// Unlike the install watcher it never asks for a stop: each way out leaves a note and this process
// goes on serving.
void watch_service_removal(const fs::path& outcome, AdminStatePtr st, int rounds, std::chrono::milliseconds pause) {
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(pause);
        auto text = read_outcome(outcome);
        if (!text) continue;
        if (*text == "removed") {
            set_service_note(*st, "The service is removed.  This store carries on for as long as it is left running.");
            return;
        }
        if (is_failure(*text)) {
            set_service_note(*st, "The service was not removed - it " + *text);
            return;
        }
    }
    set_service_note(*st, "Nothing was removed: Windows' prompt was declined, or nobody answered it.");
}

// Takes its arguments by value because it runs on a detached thread that outlives the request
// which started it.
void remove_service_here(config::EffectiveSettings settings, std::optional<fs::path> settings_file, bool with_tasks,
                         AdminStatePtr st) {
    if (!st->service_look) return;
    HereRemoval done = st->service_look->remove_here(settings, settings_file, with_tasks);
    // Failing to remove the chores is only logged. Whether the store stops depends on done.error
    // alone.
    if (done.chores_error) log()->warn("the weekly chores could not be removed: {}", *done.chores_error);
    if (done.error) {
        set_service_note(*st, "The service was not removed: " + *done.error);
        return;
    }
    log()->warn("the service is removed; the store is stopping, and stays stopped until somebody starts it");
    st->stop_request.notify();
}

Task<Response> admin_install_service(AdminStatePtr st, Request& req) {
    auto form = co_await read_form_map(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!serving_store(*st)) {
        set_service_note(*st, "The service can be installed only while the store is serving.");
        co_return redirect_settings_unattended();
    }
    // The state is looked up afresh for this request, since the page with the button may have been
    // drawn before the service was installed or removed.
    UnattendedShown shown = co_await look_at_service(st);
    if (!st->settings_path || !shown.can_install) {
        set_service_note(*st, "Not installed.  " + joined(shown.paragraphs));
        co_return redirect_settings_unattended();
    }
    const fs::path outcome = change_file(*st);
    (void)platform::remove_name(outcome);
    // A browser sends a checkbox only when it is ticked, so the presence of "tasks" is the answer
    // and its value is ignored.
    auto args = command_args(*st->settings_path, "install", platform::current_process_id(), form->contains("tasks"),
                             outcome);
    auto started = platform::run_elevated(shown.may_manage, st->exe_path, args);
    if (!started) {
        set_service_note(*st, "Not installed: the installer could not be started (" + started.error().message() + ").");
        co_return redirect_settings_unattended();
    }
    log()->info("installing the store as a service was asked for from the settings page");
    // The thread captures copies of the path and the state pointer, because this coroutine's
    // locals are gone once the response is returned.
    std::thread([outcome, st] { watch_service_install(outcome, st); }).detach();
    co_return bare_page("<meta http-equiv=\"refresh\" content=\"12;url=/\"><h1>Installing the service</h1><p>" +
                        permission(shown) +
                        "Once it is registered, this store finishes what is in flight and stops, the service starts in "
                        "its place, and this page reloads - sign in again when it does.  If nothing changes, the "
                        "settings page says why.</p>");
}

Task<Response> admin_remove_service(AdminStatePtr st, Request& req) {
    auto form = co_await read_form_map(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!serving_store(*st)) {
        set_service_note(*st, "The service can be removed only while the store is serving.");
        co_return redirect_settings_unattended();
    }
    UnattendedShown shown = co_await look_at_service(st);
    if (!shown.can_remove) {
        set_service_note(*st, "Not removed.  " + joined(shown.paragraphs));
        co_return redirect_settings_unattended();
    }
    const bool tasks = form->contains("tasks");
    log()->warn("removing the store's service was asked for from the settings page");
    // This branch comes before the settings_path check because remove_service_here accepts a
    // missing file. It starts no helper and uses no outcome file.
    if (shown.is_the_service) {
        std::thread([settings = st->settings, file = st->settings_path, tasks, st] {
            remove_service_here(settings, file, tasks, st);
        }).detach();
        co_return bare_page(
            "<h1>The service is removed</h1><p>The store is finishing what is in flight and stopping, and nothing "
            "starts it again.  Backups to it fail, and say so on each computer, until somebody starts it - from a "
            "console, or by installing the service again from this page once it is running.</p>");
    }
    if (!st->settings_path) {
        set_service_note(*st, "Removing it from here needs the settings file the store was started from; \"ostrel-store "
                              "service uninstall\" from an administrator's prompt does the same.");
        co_return redirect_settings_unattended();
    }
    const fs::path outcome = change_file(*st);
    (void)platform::remove_name(outcome);
    // No handover process is passed, as this store keeps running after the removal.
    auto started = platform::run_elevated(shown.may_manage, st->exe_path,
                                          command_args(*st->settings_path, "uninstall", std::nullopt, tasks, outcome));
    if (!started) {
        set_service_note(*st, "Not removed: the helper could not be started (" + started.error().message() + ").");
        co_return redirect_settings_unattended();
    }
    std::thread([outcome, st] { watch_service_removal(outcome, st); }).detach();
    co_return bare_page("<meta http-equiv=\"refresh\" content=\"10;url=/settings#unattended\"><h1>Removing the "
                        "service</h1><p>" +
                        permission(shown) + "This page reloads, and says what came of it.</p>");
}

}  // namespace ostrel::admin
