// The release tasks as the serve run is handed them: the look at the archive and the staged
// store update, both on the blocking pool. The look skips its turn while the store is closed
// for a move and while a move copies; the update skips it for the whole of a move.

#include <chrono>
#include <cstddef>
#include <exception>

#include "activity/chore.h"
#include "apply/apply.h"
#include "base/log.h"
#include "feed/feed.h"
#include "platform/process.h"
#include "serve/serve.h"
#include "serve/tasks.h"
#include "upgrade/upgrade.h"

namespace ostrel::apply {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kMinute{60};
// Not due: asked again after this and a minute, about every ten minutes.
constexpr seconds kNotDueWait{540};

auto log() { return log_target("ostrel_store::serve"); }

http::Task<void> pause(seconds s) { co_await http::sleep_for(std::chrono::duration_cast<milliseconds>(s)); }

// One blocking job of a task; a job that throws ends only its turn.
template <class F>
http::Task<std::optional<std::invoke_result_t<F&>>> job(F fn, const char* what) {
    std::optional<std::invoke_result_t<F&>> out;
    try {
        out = co_await http::blocking(std::move(fn));
    } catch (const std::exception& e) {
        log()->error("{}: the job failed: {}", what, e.what());
    } catch (...) {
        log()->error("{}: the job failed", what);
    }
    co_return out;
}

// What a staging cut short (a crash, a refused archive of an older build) is never used.
http::Task<void> clear_staging_task(std::shared_ptr<serve::ServeState> state) {
    auto clear_job = [state] { return upgrade::clear_staging(state->home); };
    if (auto cleared = co_await job(clear_job, "clearing the staging folder"); cleared && !*cleared)
        log()->warn("{}", cleared->error());
    // And what an update cut short left beside the program.
    auto leftovers_job = [] {
        if (auto exe = platform::current_executable()) return upgrade::clear_leftover_programs(*exe);
        return std::size_t{0};
    };
    (void)co_await job(leftovers_job, "clearing what an update left beside the program");
}

http::Task<void> feed_task(std::shared_ptr<serve::ServeState> state) {
    for (;;) {
        co_await pause(kMinute);
        if (serve::turn_skipped(serve::SkipsTurn::while_moving_or_move)) continue;
        auto due_job = [state] { return feed::feed_look_due(state->root, unix_now()); };
        auto due = co_await job(due_job, "the look at the archive");
        if (!due) continue;
        if (!*due) {
            co_await pause(kNotDueWait);
            continue;
        }
        auto look_job = [state] {
            return feed::look_at_feed(feed::look_inputs(state->settings, state->registry.get(), state->root));
        };
        (void)co_await job(look_job, "the look at the archive");
    }
}

class ReleasesPiece final : public serve::Piece {
public:
    explicit ReleasesPiece(std::function<ServiceFacts()> facts) : facts_(std::move(facts)) {}

    std::vector<http::Task<void>> tasks(const std::shared_ptr<serve::ServeState>& state) override {
        std::vector<http::Task<void>> out;
        out.push_back(clear_staging_task(state));
        // A blank update.feed is "never look": no task is started to look.
        if (state->feed) out.push_back(feed_task(state));
        out.push_back(serve::periodic(kMinute, [state, facts = facts_] {
            if (state->update_store != text::UpdatePolicy::apply && !read_pending_update(state->home)) return;
            ApplyInputs in;
            in.store = state->update_store;
            in.home = state->home;
            in.registry = state->registry.get();
            in.notes_folder = state->root;
            if (facts) in.facts = facts();
            in.at = state->settings.update_at;
            in.now = unix_now();
            (void)apply_pending_update(in);
        }, serve::SkipsTurn::while_move_under_way));
        return out;
    }

private:
    std::function<ServiceFacts()> facts_;
};

}  // namespace

std::shared_ptr<serve::Piece> releases_piece(std::function<ServiceFacts()> facts) {
    return std::make_shared<ReleasesPiece>(std::move(facts));
}

}  // namespace ostrel::apply
