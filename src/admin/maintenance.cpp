// The Maintenance page, the chore runner behind its "Run now", and the chore log as text.
// A chore run from here is the same command the schedule runs, appending to the same log; the
// runner is a thread of its own that waits on its child processes.

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "activity/chore.h"
#include "admin/admin.h"
#include "admin/maintenance.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/programs.h"
#include "schedule/schedule.h"
#include "serve/http/task.h"
#include "text/html.h"
#include "text/size_words.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::admin {

namespace {

using http::Request;
using http::Response;
using http::Task;

auto log() { return log_target("ostrel_store::admin"); }

std::string lower_title(const Chore& c) { return text::ascii_lower(c.title); }

// Without a chore_look there are no chores: the page shows no chore section, and a key sent to run
// or log one is unknown.
std::vector<Chore> chores_of(const AdminState& st) {
    if (!st.chore_look) return {};
    return st.chore_look->chores(st.settings, st.settings_path);
}

std::optional<Chore> chore_by_key(const AdminState& st, std::string_view key) {
    for (auto& c : chores_of(st))
        if (c.key == key) return c;
    return std::nullopt;
}

std::string day_word(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> kDays[] = {
        {"SUN", "Sunday"}, {"MON", "Monday"}, {"TUE", "Tuesday"}, {"WED", "Wednesday"},
        {"THU", "Thursday"}, {"FRI", "Friday"}, {"SAT", "Saturday"}};
    for (auto [c, w] : kDays)
        if (c == code) return std::string(w);
    return "Saturday";
}

// A code with its top bit set is shown in hex, so -1 prints as "exit code: 0xffffffff" and 3 as
// "exit code: 3". A signal is told apart first, since its number is not an exit code.
std::string exit_status_text(const platform::ProgramEnd& end) {
    if (end.signalled) return "signal: " + std::to_string(end.code);
    auto code = static_cast<std::uint32_t>(end.code);
    if (code & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", code);
    return "exit code: " + std::to_string(end.code);
}

// Relies on st.chore_look being set: a chore in hand came from chores_of, which gives none without
// it. The answer can hold a link, so it is HTML and goes into the page unescaped.
std::string schedule_sentence(const AdminState& st, const Chore& c) {
    const std::string when = day_word(c.day) + "s at " + c.time;
    auto scheduled = st.chore_look->scheduled(c.name);
    // There are two layers here: the outer value is empty when the scheduler could not be asked,
    // and the inner one is false when it answered that the task is not installed.
    if (!scheduled) return "Scheduled for " + when + "; whether the task is installed could not be asked of the scheduler.";
    if (!*scheduled) {
        return "Would be scheduled for " + when +
               ", but the task is not installed, so it runs only from here or by hand - see <a "
               "href=\"/settings#unattended\">Running unattended</a>.";
    }
    const auto now = static_cast<std::time_t>(SystemClock::instance().seconds_since_1970());
    auto next = st.chore_look->next_run(c.day, c.time, now);
    if (!next) return "Scheduled for " + when + ": the task is installed.";
    const auto at = static_cast<std::uint64_t>(*next < 0 ? 0 : *next);
    // Compared before subtracting, because the result is unsigned. A next run 5,400 seconds ahead
    // gives 5,400; one that is 60 seconds past gives 0, where the bare difference would wrap to a
    // huge number.
    const std::uint64_t until = *next > now ? static_cast<std::uint64_t>(*next - now) : 0;
    return "Scheduled for " + when + ": the task is installed, and next runs " + time_words::local_time_text(at) + " (" +
           time_words::until_words(until) + ").";
}

}  // namespace

// Looks in two places: the entries admin_run_chore makes in this process, then the under-way notes
// beneath the store's root, which also tell of runs started elsewhere. The text is HTML with the
// noted name already escaped, so the page puts it in as it is. The lock is let go before the notes
// are read, so that file work does not hold up other requests.
std::pair<bool, std::string> chore_status_text(AdminState& st, const Chore& chore) {
    {
        std::lock_guard lock(st.chores_lock);
        auto at = st.chores_running.find(chore.key);
        if (at != st.chores_running.end()) {
            const std::uint64_t now = unix_now();
            return {true, "Running, started from this page " +
                              time_words::ago_words(now > at->second ? now - at->second : 0) + "."};
        }
    }
    for (const auto& [note, word] : chore.notes) {
        auto running = read_chore_under_way(st.settings.serve.root, note);
        if (!running) continue;
        std::string line = "Running: the " + text::ascii_lower(word) + " started " +
                           time_words::stamp_with_ago(std::to_string(running->started)) + " by " +
                           text::escape_html(running->by) + " (process " + std::to_string(running->pid) + ").";
        if (unix_now() > running->started + 86'400) {
            line += "  That is a long time; if nothing is running, a run died and left this behind, and the next run "
                    "clears it.";
        }
        return {true, line};
    }
    return {false, "Not running."};
}

// Stricter than chore_status_text: a note counts here just when its process still exists, so one
// left by a dead run is passed over. The wait of zero milliseconds asks without pausing.
std::optional<std::string> chore_under_way(const fs::path& root) {
    for (const char* chore : {"collection", "verification"}) {
        auto note = read_chore_under_way(root, chore);
        if (note && !platform::wait_process_gone(note->pid, std::chrono::milliseconds(0)))
            return "A " + std::string(chore) + " is under way (process " + std::to_string(note->pid) + ").";
    }
    return std::nullopt;
}

std::string chore_log_lines(const fs::path& log_file, std::size_t count) {
    auto bytes = platform::read_file(log_file);
    if (!bytes) return {};
    std::string text = text::valid_utf8(*bytes);
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        // A newline at the end leaves rest empty and adds no blank last line, so "a\r\nb\n" gives
        // "a" and "b". A last line without its newline is kept too, with a closing "\r" left on
        // it.
        auto cut = rest.find('\n');
        std::string_view line = rest.substr(0, cut);
        if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    std::string out;
    // With 75 lines and a count of 60, from is 15 and the lines at 15 to 74 are joined; a shorter
    // log is given whole.
    std::size_t from = lines.size() > count ? lines.size() - count : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

// Blocks until the last child has ended, so it belongs on a thread of its own. Steps run in their
// order and the first that fails ends the chore. If the log cannot be opened no step runs at all,
// as there would be nowhere for the output to go.
void run_chore_logged(const fs::path& program, const Chore& chore) {
    (void)platform::make_folders(chore.log.parent_path());
    auto file = platform::File::open_append(chore.log);
    if (!file) {
        log()->warn("could not open {} for the {}: {}", chore.log.string(), lower_title(chore), file.error().message());
        return;
    }
    auto line = [&](const std::string& text) { (void)file->write_all(text + "\n"); };
    line("==== " + time_words::local_time_text(unix_now()) + " ==== started from the settings page");
    for (const auto& step : chore.steps) {
        std::string shown = "> " + program.string();
        for (const auto& a : step) shown += " " + a;
        line(shown);
        // The child is handed the descriptor of the open log, so its output lands between the
        // lines written here.
        auto ended = platform::run_into_file(program.string(), step, file->fd(), "OSTREL_CHORE_BY", "the settings page");
        if (!ended) {
            line("(could not be started: " + ended.error().message() + ")");
            log()->warn("the {} could not be started: {}", lower_title(chore), ended.error().message());
            break;
        }
        if (ended->signalled || ended->code != 0) {
            const std::string status = exit_status_text(*ended);
            line("(exited with " + status + "; the rest of this chore was not run)");
            log()->warn("the {} stopped: {}", lower_title(chore), status);
            break;
        }
    }
    // Also reached after a break, so this line marks the end of the run and not its success.
    line("==== done ====");
}

// Reads the form, checks the session, claims the chore in chores_running, then starts a detached
// thread and answers without waiting for it. The thread gives up the claim when run_chore_logged
// returns.
Task<Response> admin_run_chore(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<ChoreForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto chore = chore_by_key(*st, form->chore);
    if (!chore) co_return redirect_maintenance_with_note(*st, "There is no such chore.");
    {
        // The look and the entry are one step for other requests.
        static std::mutex starting;  // "chore start lock"
        // chore_status_text lets go of chores_lock before it returns, so without this second mutex
        // two requests could both find the chore idle and both start it. Being static, it is
        // shared by all chores. There is no co_await while it is held, so the coroutine cannot
        // resume on another thread with the lock still taken.
        std::lock_guard one_at_a_time(starting);
        auto [under_way, status] = chore_status_text(*st, *chore);
        if (under_way) co_return redirect_maintenance_with_note(*st, chore->title + " is already under way.  " + status);
        // Taken after the status call, which locks chores_lock itself; the other order would lock
        // it twice on one thread.
        std::lock_guard lock(st->chores_lock);
        // The entry goes in before the thread exists. The other way round, a chore that ended at
        // once could erase first and leave an entry that nothing removes.
        st->chores_running[chore->key] = unix_now();
    }
    const fs::path program = st->exe_path;  // set before the state is shared
    log()->info("{} was started from the settings page", lower_title(*chore));
    try {
        std::thread([st, program, chore = *chore] {
            run_chore_logged(program, chore);
            std::lock_guard lock(st->chores_lock);
            st->chores_running.erase(chore.key);
        }).detach();
    } catch (const std::system_error& e) {
        // Nothing runs: the entry must not stay, or the chore would show as under way.
        {
            std::lock_guard lock(st->chores_lock);
            st->chores_running.erase(chore->key);
        }
        co_return redirect_maintenance_with_note(*st, chore->title + " could not be started: " + e.what() + ".");
    }
    co_return redirect_maintenance_with_note(
        *st, chore->title + " is under way.  This page shows its log as it goes, and says when it is done.");
}

Task<Response> admin_chore_log(AdminStatePtr st, Request& req) {
    auto q = read_query<ChoreForm>(req);
    if (!q) co_return std::move(q.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto chore = chore_by_key(*st, q->chore);
    if (!chore) co_return Response::text(404, "no such chore", "text/plain; charset=utf-8");
    // Run through http::blocking, with the path copied in. An empty optional means the file could
    // not be read, which is answered below with a plain sentence and status 200.
    auto job = [path = chore->log]() -> std::optional<std::string> {
        auto bytes = platform::read_file(path);
        if (!bytes) return std::nullopt;
        constexpr std::size_t kLast = 1'000'000;
        // Drops bytes from the front: of 1,200,000 the first 200,000 go. The cut can fall inside a
        // character, so valid_utf8 has to come after it.
        if (bytes->size() > kLast) bytes->erase(0, bytes->size() - kLast);
        return text::valid_utf8(*bytes);
    };
    auto text = co_await http::blocking(job);
    if (!text) text = "Nothing written to " + chore->log.string() + " yet.\n";
    co_return Response::text(200, std::move(*text), "text/plain; charset=utf-8");
}

// under_way is set to true here and not cleared, so the caller must start it at false. It ends up
// true when a chore or a move is running, and admin_maintenance_page then makes the page reload
// itself.
std::string render_maintenance_body(AdminState& st, bool& under_way) {
    std::string out;
    if (auto note = take_note(st.chore_note_lock, st.chore_note))
        out += "<p class=\"warn\">" + text::escape_html(*note) + "</p>\n";
    out += "<p>The weekly chores: what each did last, when it runs next, and a way to run one now.  Run from here, a "
           "chore is the same command the schedule runs, and writes to the same log.</p>\n";
    const fs::path& root = st.settings.serve.root;
    for (const auto& c : chores_of(st)) {
        out += "<h2 id=\"" + c.key + "\">" + text::escape_html(c.title) + "</h2>\n";
        out += "<p>" + schedule_sentence(st, c) + "</p>\n";
        auto [running, status] = chore_status_text(st, c);
        under_way = under_way || running;
        out += "<p>" + status + "</p>\n";
        out += "<table>";
        for (const auto& [note_name, word] : c.notes) {
            auto note = read_chore_note(root, note_name);
            if (!note) {
                out += "<tr><td>" + text::escape_html(word) + "</td><td colspan=\"2\">never run</td></tr>";
                continue;
            }
            std::string took = note->took_seconds ? ", took " + time_words::duration_words(*note->took_seconds) : "";
            out += "<tr><td>" + text::escape_html(word) + "</td><td>" +
                   time_words::stamp_with_ago(std::to_string(note->when)) + took + "</td><td>" +
                   text::escape_html(note->said) + "</td></tr>";
        }
        out += "</table>\n";
        if (running) {
            out += "<p><button type=\"button\" disabled>Run now</button> <span class=\"help\">(under way)</span></p>\n";
        } else {
            // Just "collect" has its own question; a chore with another key gets the one about
            // letters, so a new chore needs a branch of its own here.
            const std::string question =
                c.key == "collect"
                    ? "Collect now?  What retention has aged out is deleted and packs with waste in them are rewritten, "
                      "then every archive is checked.  This can take a while on a large store, and backups go on "
                      "meanwhile."
                    : "Write every account its letter now?  Letters go by mail to the accounts that asked, and to the "
                      "outbox otherwise.";
            out += "<form method=\"post\" action=\"/maintenance/run\"" +
                   text::inline_handler("onsubmit", "return confirm('" + text::escape_js(question) + "')") + "><input type=\"hidden\" name=\"chore\" value=\"" + c.key +
                   "\"><p><button type=\"submit\">Run now</button></p></form>\n";
        }
        // The store's own letter is offered under this chore alone. Without an operator address
        // there is nobody to send it to, so the button is shown disabled with the place to set
        // one.
        if (c.key == "summarize") {
            auto last = read_chore_note(root, "operator-letter");
            std::string last_words = last ? "  The last went " + time_words::stamp_with_ago(std::to_string(last->when)) + "."
                                          : "  None has gone yet.";
            const auto& s = st.settings;
            const std::string words =
                schedule::schedule_words(schedule::Schedule{s.days, s.summarize_at.hour, s.summarize_at.minute});
            const auto& mail = st.settings.mail;
            if (!mail || !mail->operator_) {
                out += "<p><button type=\"button\" class=\"restart\" disabled>Send the store's letter now</button> <span "
                       "class=\"help\">The store's own letter would go " +
                       text::escape_html(words) +
                       ", but no operator address is set under Mail on <a href=\"/settings\">the settings "
                       "page</a>.</span></p>\n";
            } else {
                out += "<form method=\"post\" action=\"/maintenance/send-letter\"><p><button type=\"submit\" "
                       "class=\"restart\">Send the store's letter now</button> <span class=\"help\">The store's own "
                       "letter - what needs attention, the figures, every account's computers - goes to " +
                       text::escape_html(*mail->operator_) + " " + text::escape_html(words) +
                       ", as set under Letters on <a href=\"/settings\">the settings page</a>." +
                       text::escape_html(last_words) + "</span></p></form>\n";
            }
        }
        // Empty for a log that is missing, unreadable or blank, and those all show the same
        // sentence.
        const std::string lines = chore_log_lines(c.log, 60);
        if (!lines.empty()) {
            out += "<details open><summary>The last 60 lines of " + text::escape_html(c.log.string()) +
                   " - <a href=\"/maintenance/log?chore=" + c.key + "\">the whole file</a></summary><pre>" +
                   text::escape_html(lines) + "</pre></details>\n";
        } else {
            out += "<p class=\"help\">Nothing written to " + text::escape_html(c.log.string()) + " yet.</p>\n";
        }
    }
    out += "<h2 id=\"move\">Moving the data</h2>\n";
    // Without a move_desk no move is shown. While one runs the function returns early: the last
    // move's note, the link to start another and the share line are left out.
    std::optional<MoveProgress> moving = st.move_desk ? st.move_desk->progress() : std::nullopt;
    if (moving) {
        under_way = true;
        // bytes_done is held to bytes_all, so a count that overshoots, say 1,050 of 1,000, reads
        // as 1,000 of 1,000.
        out += "<p>A move to <code>" + text::escape_html(moving->to) + "</code> is under way: " +
               text::size_words(static_cast<std::int64_t>(std::min(moving->bytes_done, moving->bytes_all))) +
               " of " + text::size_words(static_cast<std::int64_t>(moving->bytes_all)) +
               " so far.  <a href=\"/maintenance/move\">How it stands</a>.</p>\n";
        return out;
    }
    if (auto note = read_chore_note(root, "move")) {
        out += "<p class=\"" + std::string(note->problem ? "warn" : "help") + "\">" +
               time_words::stamp_with_ago(std::to_string(note->when)) + ": " + text::escape_html(note->said) + "</p>\n";
    }
    out += "<p>The store's data is at <code>" + text::escape_html(root.string()) +
           "</code>.  <a href=\"/maintenance/move\">Move it to another disk or a share</a>: copied with the store "
           "serving, every file checked, and the store closed only for the minute or two the last of it takes.</p>\n";
    bool troubled = false;
    if (auto line = root_share_line(st, &troubled)) {
        if (troubled) out += "<p class=\"warn\">" + *line + "  The store could not sign in the last time it tried.</p>\n";
        else out += "<p>" + *line + "</p>\n";
    }
    return out;
}

Task<Response> admin_maintenance_page(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    // The scheduler is asked and the notes and logs read: not on an io thread.
    auto job = [st] {
        // The body is built first though it comes late in the page: under_way is known only after
        // it, and the head needs it to decide on the ten-second reload.
        bool under_way = false;
        std::string body = render_maintenance_body(*st, under_way);
        std::string out(page_head());
        if (under_way) out += "<meta http-equiv=\"refresh\" content=\"10\">\n";
        out += who_line(*st);
        out += page_heading(st->settings, "");
        out += render_nav("maintenance");
        out += "<h2>Maintenance</h2>\n";
        out += body;
        out += kPageTail;
        return out;
    };
    co_return html_page(co_await http::blocking(job));
}

}  // namespace ostrel::admin
