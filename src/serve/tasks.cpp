#include "serve/tasks.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "activity/chore.h"
#include "base/log.h"
#include "platform/files.h"

namespace ostrel::serve {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRootWatchPeriod{30};
constexpr seconds kHourly{3'600};
constexpr seconds kMinute{60};
// A feed look that was not due is considered again this much later than a minute.
constexpr seconds kFeedNotDueExtra{540};
constexpr seconds kAccountsTick{5};
constexpr seconds kCertificateTick{600};
// Updates under way and computers turned away are looked at after a day.
constexpr std::uint64_t kDay = 86'400;

auto log() { return log_target("serve"); }

void not_built(std::string_view what) {
    log()->debug("{} is not in this build yet, so its turn does nothing", what);
}

// Runs a job on the blocking pool; false when it ended abnormally (it threw), with why.
template <class F>
http::Task<std::optional<std::string>> job(F fn) {
    std::optional<std::string> failure;
    try {
        co_await http::blocking(std::move(fn));
    } catch (const std::exception& e) {
        failure = fmt::format("the job failed: {}", e.what());
    } catch (...) {
        failure = "the job failed";
    }
    co_return failure;
}

http::Task<void> pause(seconds s) { co_await http::sleep_for(std::chrono::duration_cast<milliseconds>(s)); }

bool moving_or_under_way(const ServeHooks& hooks) { return hooks.move_under_way && hooks.move_under_way(); }

// Sleeps until the next tick of a ticker started at `start`; the first tick falls at once,
// and ticks missed during a long turn fire one after another until caught up.
struct Ticker {
    std::chrono::steady_clock::time_point next;
    seconds period;
    http::Task<void> tick() {
        auto now = std::chrono::steady_clock::now();
        if (next > now) co_await http::sleep_for(std::chrono::duration_cast<milliseconds>(next - now));
        next += period;
    }
};

}  // namespace

void spawn(http::Task<void> task) {
    http::start(std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log()->error("a background task ended: {}", ex.what());
        } catch (...) {
            log()->error("a background task ended");
        }
    });
}

RootProbe root_probe_job(const fs::path& root, const ServeHooks& hooks) {
    RootProbe first = probe_root(root);
    if (first.state != RootState::Away || !hooks.sign_in_for_path) return first;
    ShareSignIn signed_in = hooks.sign_in_for_path(root);
    if (signed_in.kind != ShareSignIn::Kind::SignedIn) return first;
    return probe_root(root);
}

void disk_full_change(ServeState& state, const fs::path& root, const ServeHooks& hooks, bool full) {
    const std::string shown = root.string();
    switch (state.activity->note_disk_full(full)) {
        case FullChange::Unchanged: break;
        case FullChange::BecameFull:
            log()->warn("the disk of the root {} is full.  Backups are refused until there is room on it again; "
                        "restores and listings go on.",
                        shown);
            if (hooks.notify) {
                hooks.notify("disk_low", shown,
                             fmt::format("The disk of the store's root, {}, is full.  Every backup is refused "
                                         "until room is made on it; restores go on, and nothing stored is lost.",
                                         shown));
            }
            break;
        case FullChange::RoomAgain:
            log()->info("the disk of the root {} has room again; backups are taken again", shown);
            break;
    }
}

void root_change(ServeState& state, const fs::path& root, const ServeHooks& hooks, bool reachable) {
    const std::string shown = root.string();
    switch (state.activity->note_root_reachable(reachable)) {
        case RootChange::Unchanged:
            break;
        case RootChange::WentAway: {
            log()->warn("the root {} cannot be reached.  Every computer is told to come back until it can; "
                        "nothing is lost - a run cut off is tried again by the computer that sent it.",
                        shown);
            std::string share;
            if (hooks.share_trouble) {
                if (auto trouble = hooks.share_trouble(root)) {
                    share = fmt::format("  Signing in to {}: {}", trouble->first, trouble->second);
                }
            }
            if (hooks.notify) {
                hooks.notify("root_missing", shown,
                             fmt::format("The store's root, {}, cannot be reached.  Every computer is being "
                                         "told to come back; a run cut off is tried again by the computer "
                                         "that sent it.  The store opens everything afresh by itself when "
                                         "the root is back.{}",
                                         shown, share));
            }
            break;
        }
        case RootChange::CameBack: {
            state.chunk_store.forget_open_accounts();
            if (auto reopened = reopen_registry(*state.registry)) {
                log()->info("the root {} can be reached again; every handle to it was opened afresh", shown);
            } else {
                log()->warn("the root {} is back but the registry could not be opened again: {}", shown,
                            reopened.error().message());
            }
            if (hooks.notify) {
                hooks.notify("root_back", shown,
                             fmt::format("The store's root, {}, can be reached again, and the store has "
                                         "opened everything afresh.",
                                         shown));
            }
            break;
        }
    }
}

http::Task<void> root_watch(State state, fs::path root, Hooks hooks) {
    for (;;) {
        co_await pause(kRootWatchPeriod);
        if (is_moving()) continue;
        RootProbe probed{RootState::Away, {}};
        try {
            probed = co_await http::blocking([&] { return root_probe_job(root, *hooks); });
        } catch (...) {
            probed = {RootState::Away, {}};  // a job that ended abnormally counts as not reachable
        }
        root_change(*state, root, *hooks, probed.state != RootState::Away);
        if (probed.state != RootState::Away) disk_full_change(*state, root, *hooks, probed.state == RootState::Full);
    }
}

http::Task<void> hourly_chores_task(State state, fs::path root, Hooks hooks) {
    for (;;) {
        co_await pause(kHourly);
        if (is_moving()) continue;
        // Each step logs its own troubles; how the job ended is not looked at.
        (void)co_await job([&] {
            const ServeState& s = *state;
            if (hooks->hourly_look) hooks->hourly_look(s, root); else not_built("the hourly look");
            if (hooks->send_quiet_computer_letters) hooks->send_quiet_computer_letters(s);
            if (hooks->look_at_updates_under_way) hooks->look_at_updates_under_way(s, kDay);
            if (hooks->look_at_turned_away) hooks->look_at_turned_away(s, kDay);
        });
    }
}

http::Task<void> feed_task(State state, fs::path root, Hooks hooks) {
    for (;;) {
        co_await pause(kMinute);
        if (is_moving() || moving_or_under_way(*hooks)) continue;
        if (!hooks->feed_look_due || !hooks->feed_look) {
            not_built("the feed look");
            continue;
        }
        if (hooks->feed_look_due(root, unix_now())) {
            (void)co_await job([&] { hooks->feed_look(*state, root); });
        } else {
            co_await pause(kFeedNotDueExtra);
        }
    }
}

http::Task<void> apply_pending_task(State state, fs::path root, std::optional<fs::path> settings_file,
                                    text::TimeOfDay at, Hooks hooks) {
    for (;;) {
        co_await pause(kMinute);
        if (moving_or_under_way(*hooks)) continue;
        if (!hooks->staged_update) {
            not_built("the staged update");
            continue;
        }
        if (state->update_store != text::UpdatePolicy::apply) {
            if (!hooks->update_staged || !hooks->update_staged(state->home)) continue;
        }
        (void)co_await job([&] { hooks->staged_update(*state, root, settings_file, at); });
    }
}

http::Task<void> letters_task(State state, fs::path root, std::uint64_t quiet_days, Hooks hooks) {
    for (;;) {
        co_await pause(kMinute);
        if (is_moving()) continue;
        if (!hooks->letters_run) {
            not_built("the letters");
            continue;
        }
        std::optional<LettersOutcome> outcome;
        auto failure = co_await job([&] { outcome = hooks->letters_run(*state, root, quiet_days); });
        if (failure || !outcome) continue;
        log()->info("letters: {} sent, {} not due, {} could not be sent", outcome->sent, outcome->not_due,
                    outcome->failed);
    }
}

http::Task<void> restores_task(State state) {
    for (;;) {
        co_await pause(kMinute);
        if (is_moving()) continue;
        for (const FinishedRestore& r : state->activity->take_finished_restores()) {
            if (auto written = state->registry->record_restore(r); !written) {
                log()->warn("could not write down a restore: {}", written.error().message());
            }
        }
    }
}

http::Task<void> daily_figures_task(State state, fs::path root, Hooks hooks) {
    for (;;) {
        co_await pause(kHourly);
        if (is_moving()) continue;
        if (!hooks->daily_figures) {
            not_built("the daily figures");
            continue;
        }
        Result<void> written;
        auto failure = co_await job([&] { written = hooks->daily_figures(*state, root); });
        if (failure) {
            log()->warn("could not write today's row of the history: {}", *failure);
        } else if (!written) {
            log()->warn("could not write today's row of the history: {}", written.error().message());
        } else {
            log()->debug("today's row of the history is written");
        }
    }
}

void accounts_look(accounts::Accounts& accounts, const fs::path& file) {
    accounts::ReloadOutcome outcome = accounts.reload_accounts();
    switch (outcome.kind) {
        case accounts::ReloadOutcome::Kind::Unchanged:
            break;
        case accounts::ReloadOutcome::Kind::Reloaded:
            log()->info("{} changed, and {} credential(s) now apply", file.string(), outcome.entries);
            break;
        case accounts::ReloadOutcome::Kind::Failed:
            log()->warn("{} changed and could not be read, so the credentials already loaded still apply: {}",
                        file.string(), outcome.error);
            break;
    }
}

http::Task<void> accounts_file_watch(State state, fs::path file) {
    Ticker ticker{std::chrono::steady_clock::now(), kAccountsTick};
    for (;;) {
        co_await ticker.tick();
        accounts_look(*state->accounts, file);
    }
}

namespace {

Result<std::string> read_whole(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return fail(fmt::format("failed to read from file `{}`: {}", path.string(), bytes.error().message()));
    return std::move(*bytes);
}

}  // namespace

void certificate_look(const fs::path& cert, const fs::path& key, http::TlsConfig& tls, CertStamps& held) {
    CertStamps now = config::certificate_stamps(cert, key);
    if (now == held) return;
    auto built = read_whole(cert).and_then([&](std::string cert_pem) {
        return read_whole(key).and_then([&](std::string key_pem) { return http::TlsConfig::from_pem(cert_pem, key_pem); });
    });
    if (!built) {
        // The stamps held stay, so the next look tries again while the files differ from them.
        log()->warn("could not read a changed certificate, so still serving the previous one: {}",
                    built.error().message());
        return;
    }
    tls.swap_in(**built);
    held = now;
    auto fingerprint = tls::certificate_fingerprint(cert);
    log()->info("picked up a renewed certificate, fingerprint {}", fingerprint ? *fingerprint : std::string());
}

http::Task<void> certificate_watch(fs::path cert, fs::path key, std::shared_ptr<http::TlsConfig> tls) {
    CertStamps held = config::certificate_stamps(cert, key);
    Ticker ticker{std::chrono::steady_clock::now() + kCertificateTick, kCertificateTick};
    for (;;) {
        co_await ticker.tick();
        (void)co_await job([&] { certificate_look(cert, key, *tls, held); });
    }
}

}  // namespace ostrel::serve
