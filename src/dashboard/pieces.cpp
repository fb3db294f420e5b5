/*
 * Gives the serve run its periodic mail, letter and history work, and gives the letters the
 * dashboard's figures. MailAndLetters and Chores return tasks that run hourly or every minute,
 * each holding a shared pointer to the serve state. Letter work goes through letters_store, whose
 * DashboardSide calls back into letter_store_parts for figures and needs. The functions at the end
 * hand these classes out behind their base types.
 */
#include "dashboard/pieces.h"

#include <exception>

#include "activity/chore.h"
#include "api/guards.h"
#include "api/outcomes.h"
#include "base/log.h"
#include "dashboard/dashboard.h"
#include "notify/notify.h"
#include "serve/serve.h"
#include "serve/tasks.h"
#include "tls/tls.h"
#include "wording/wording.h"

namespace ostrel::dashboard {

namespace {

constexpr std::chrono::seconds kHourly{3'600};
constexpr std::chrono::seconds kMinute{60};
// Updates under way and computers turned away are looked at after a day.
constexpr std::uint64_t kDay = 86'400;

// What these pieces say goes where the serve run's own lines go.
auto log() { return log_target("ostrel_store::serve"); }

using State = std::shared_ptr<serve::ServeState>;

// The letters' side of the dashboard: its figures, the chore notes, the certificate's end
// and the free-space words. The store's letter never carries the note on serving without
// TLS, however it serves.
class DashboardSide final : public letters::StoreSide {
public:
    // The pointer is borrowed, not owned, so the activity must outlive this object.
    explicit DashboardSide(Activity* activity) : activity_(activity) {}

    std::pair<summary::StoreFigures, summary::StoreNeeds> store_parts(const report::StoreOverview& overview,
                                                                      const std::filesystem::path& root) const override {
        return letter_store_parts(overview, activity_, root, false);
    }
    std::optional<ChoreNote> read_note(const std::filesystem::path& root, std::string_view chore) const override {
        return read_chore_note(root, chore);
    }
    void note_done(const std::filesystem::path& root, std::string_view chore, std::string said,
                   std::uint64_t took_seconds) const override {
        note_chore_done_now(root, chore, std::move(said), took_seconds, false);
    }
    std::shared_ptr<void> begin_chore(const std::filesystem::path& root, std::string_view chore) const override {
        // The caller gets the guard as an untyped shared pointer. It still destroys the guard
        // properly, at the moment the last copy is dropped, so the caller has to hold on to it for
        // as long as the chore runs.
        return std::make_shared<ChoreUnderWayGuard>(note_chore_under_way(root, chore, chore_started_by()));
    }
    std::optional<std::int64_t> certificate_expiry(const std::filesystem::path& certificate) const override {
        return tls::certificate_expiry(certificate);
    }
    std::optional<std::string> low_disk_text(std::uint64_t free, std::uint64_t total) const override {
        return serve::low_disk_text(free, total);
    }

private:
    Activity* activity_;  // none for a command, which has no running store's activity
};

// The hourly chores, one after the other whatever each meets; each logs its own troubles.
void hourly_chores_job(serve::ServeState& state, const std::filesystem::path& root) {
    // The view of the store is built for this one call; it borrows from the state, which the
    // task's lambda keeps alive.
    letters::hourly_look(letters_store(state, root), state.served_certificate);
    letters::send_quiet_computer_letters(*state.registry, unix_now());
    (void)api::look_at_updates_under_way(state, kDay);
    (void)api::look_at_turned_away(state, kDay);
}

// The lambda copies the shared pointer, so the state lives at least as long as the task does.
http::Task<void> hourly_chores_task(const State& state) {
    return serve::periodic(kHourly, [state] { hourly_chores_job(*state, state->root); });
}

// Starts the notification worker and writes the default wording through its hooks, and supplies
// two tasks: the hourly chores and the letters run of every minute.
class MailAndLetters final : public serve::Piece {
public:
    // What is raised while the store waits (a damaged registry) is sent then, not held back.
    void waiting_for_root(const std::string&) override {
        if (notify::notifier_is_set()) notify::start_notify_task();
    }
    void begin_service(const serve::ServeState&) override {
        // A run that waited for its root may have made this call already, so start_notify_task has
        // to bear being called again.
        if (notify::notifier_is_set()) notify::start_notify_task();
        auto wrote = wording::write_default_wording();
        // A failure is only logged, and service goes on. When nothing had to be written, nothing
        // is logged.
        if (!wrote) {
            log()->warn("the wording files could not be written: {}", wrote.error().message());
        } else if (*wrote > 0) {
            log()->info("wrote the store's own wording for {} kinds of mail under {}", *wrote,
                        wording::wording_folder().value_or(std::filesystem::path()).string());
        }
    }

    std::vector<http::Task<void>> tasks(const State& state) override {
        std::vector<http::Task<void>> out;
        out.push_back(hourly_chores_task(state));
        // Read once, when the tasks are made; a later change reaches the letters only when tasks
        // is called again.
        const std::uint64_t quiet_days = notify::notifier_quiet_days();
        // Made outside the lambda and shared with it, so one log carries over from minute to
        // minute. Made inside, it would start empty on each run.
        auto told = std::make_shared<letters::LettersLog>();
        out.push_back(serve::periodic(kMinute, [state, quiet_days, told] {
            told->after_run(letters::letters_run(letters_store(*state, state->root), quiet_days));
        }));
        return out;
    }
};

// Its single task writes the day's figures every hour and turns each way of failing into a log
// line.
class Chores final : public serve::Piece {
public:
    std::vector<http::Task<void>> tasks(const State& state) override {
        std::vector<http::Task<void>> out;
        out.push_back(serve::periodic(kHourly, [state] {
            Result<void> written;
            try {
                // Failures arrive in two ways: as an error in the result, handled after the try,
                // or as an exception. Both catch blocks end this run with a warning, so the
                // exception does not travel on into serve::periodic.
                written = record_daily_figures(*state, state->root);
            } catch (const std::exception& e) {
                log()->warn("could not write today's row of the history: the job failed: {}", e.what());
                return;
            } catch (...) {
                log()->warn("could not write today's row of the history: the job failed");
                return;
            }
            if (!written) {
                log()->warn("could not write today's row of the history: {}", written.error().message());
            } else {
                log()->debug("today's row of the history is written");
            }
        }));
        return out;
    }
};

}  // namespace

// The figures and the attention list are drawn from the same sum, so the two halves of a letter
// agree with each other.
std::pair<summary::StoreFigures, summary::StoreNeeds> letter_store_parts(const report::StoreOverview& overview,
                                                                         Activity* activity,
                                                                         const std::filesystem::path& root,
                                                                         bool plain_http) {
    auto f = sum_store_figures(overview, activity, root);
    auto needs = list_needs_attention(f, root, plain_http);
    // Filled by position, so the order here must follow the members of summary::StoreFigures. Two
    // counts swapped would still compile and put wrong numbers in the letter.
    summary::StoreFigures figures{f.accounts, f.computers, f.up_to_date, f.archives,    f.runs,
                                  f.chunks,   f.bytes,     f.plan_bytes, f.free_bytes, f.total_bytes};
    return {figures, summary::StoreNeeds{needs.lines, needs.help}};
}

// The chunk store, registry and accounts are passed as plain pointers into the state, and the side
// holds its activity the same way. The result must therefore not outlive the state.
letters::LetterStore letters_store(const serve::ServeState& state, const std::filesystem::path& root) {
    letters::LetterStore store;
    store.root = root;
    store.chunks = &state.chunk_store;
    store.registry = state.registry.get();
    store.accounts = state.accounts.get();
    store.side = std::make_shared<DashboardSide>(state.activity.get());
    return store;
}

// With no activity, sum_store_figures counts no computer as online; the other figures still come
// from the overview.
std::shared_ptr<const letters::StoreSide> command_letters_side() { return std::make_shared<DashboardSide>(nullptr); }

std::shared_ptr<serve::Piece> mail_and_letters_piece() { return std::make_shared<MailAndLetters>(); }
std::shared_ptr<serve::Piece> chores_piece() { return std::make_shared<Chores>(); }

}  // namespace ostrel::dashboard
