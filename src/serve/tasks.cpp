/*
 * Keeps watch on the running store's root, accounts file and certificate, and writes finished
 * restores into the registry. Each loop waits on a timer, hands its turn to the blocking pool and
 * awaits it, so coroutine locals that a turn captures by reference outlive it. A root turn has a
 * fixed order: probe, check that this store still holds the root, report a change of reach, then
 * one of disk space. The activity remembers the last condition and answers with what changed, so
 * log lines and notifications follow changes rather than turns. The root and restores loops pass
 * over turns while data is moved; the two file watches do not.
 */
#include "serve/tasks.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "activity/chore.h"
#include "base/log.h"
#include "notify/notify.h"
#include "platform/files.h"

namespace ostrel::serve {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRootWatchPeriod{30};
constexpr seconds kMinute{60};
constexpr seconds kAccountsTick{5};
constexpr seconds kCertificateTick{600};

auto log() { return log_target("ostrel_store::serve"); }

// Runs a job on the blocking pool; false when it ended abnormally (it threw), with why.
template <class F>
http::Task<std::optional<std::string>> job(F fn) {
    // Stays empty when the job returns normally. Catching here keeps a loop going after a failed
    // turn, since an exception that left this coroutine would end the caller's loop too.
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

// Sleeps until the next tick of a ticker started at `start`; the first tick falls at once,
// and ticks missed during a long turn fire one after another until caught up.
struct Ticker {
    // When the next tick is due. The starting value decides the first tick: the current time gives
    // one at once, a later time delays it.
    std::chrono::steady_clock::time_point next;
    seconds period;
    http::Task<void> tick() {
        auto now = std::chrono::steady_clock::now();
        if (next > now) co_await http::sleep_for(std::chrono::duration_cast<milliseconds>(next - now));
        // Counted from the due time, not from now, so a slow turn does not shift the schedule.
        // With a 5 s period and a first turn lasting 12 s, the ticks due at 5 s and 10 s both fire
        // without a sleep, and the one due at 15 s is waited for.
        next += period;
    }
};

}  // namespace

// The callback receives a null exception pointer when the task ends normally. Otherwise the
// exception is rethrown only to get at its text for the log; the task is not started again.
void spawn(http::Runtime& runtime, http::Task<void> task) {
    runtime.start_held(std::move(task), [](std::exception_ptr e) {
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

// The pause begins after the previous turn has ended, so turns lie a period plus the turn's own
// length apart. A skipped turn is not made up for: the loop waits a whole period again. Each job
// gets its own copy of `turn`, which leaves the original for the next round.
http::Task<void> periodic(seconds period, std::function<void()> turn, SkipsTurn skips) {
    for (;;) {
        co_await pause(period);
        if (turn_skipped(skips)) continue;
        (void)co_await job(turn);
    }
}

RootProbe root_probe_job(const fs::path& root, RootShare* share) {
    RootProbe first = probe_root(root);
    // Signing in is tried only for a root that is away, so a full disk never causes it. If the
    // sign-in fails, the first probe's answer stands, along with its reason.
    if (first.state != RootState::Away || !share) return first;
    ShareSignIn signed_in = share->sign_in(root);
    if (signed_in.kind != ShareSignIn::Kind::SignedIn) return first;
    return probe_root(root);
}

void disk_full_change(ServeState& state, const fs::path& root, bool full) {
    const std::string shown = root.string();
    // The activity compares `full` with what it noted before, so a disk that stays full is logged
    // and notified once, not every 30 s.
    switch (state.activity->note_disk_full(full)) {
        case FullChange::Unchanged: break;
        case FullChange::BecameFull:
            log()->warn("the disk of the root {} is full.  Backups are refused until there is room on it again; "
                        "restores and listings go on.",
                        shown);
            notify::notify(notify::NotifyEvent::disk_low, shown,
                           fmt::format("The disk of the store's root, {}, is full.  Every backup is refused until "
                                       "room is made on it; restores go on, and nothing stored is lost.",
                                       shown));
            break;
        case FullChange::RoomAgain:
            log()->info("the disk of the root {} has room again; backups are taken again", shown);
            break;
    }
}

namespace {

// A root held by another store: said once for each holder, whether the root was being served
// or was away already.
void say_held_elsewhere(const fs::path& root, const std::string& held, bool went_away) {
    log()->warn("{}, and this store no longer holds it: every computer is told to come back to this one until it "
                "does.  Stop one of the two stores.",
                held);
    // A root that was already away gets only the log line; the notification belongs to the moment
    // it goes away.
    if (!went_away) return;
    notify::notify(notify::NotifyEvent::root_missing, root.string(),
                   fmt::format("{}, and this store no longer holds it: every computer is told to come back to this "
                               "one until it does.  Stop one of the two stores; this one opens everything afresh by "
                               "itself once it holds the root again.",
                               held));
}

// Every handle to the root let go, so the next use of each opens the root as it is now.
void open_afresh(ServeState& state, const fs::path& root) {
    // The registry is reopened in place, since the state's pointer to it is never replaced. A
    // failed reopening is logged and does not stop the caller.
    state.chunk_store.forget_open_accounts();
    if (auto reopened = reopen_registry(*state.registry)) {
        log()->info("the root {} can be reached again; every handle to it was opened afresh", root.string());
    } else {
        log()->warn("the root {} is back but the registry could not be opened again: {}", root.string(),
                    reopened.error().message());
    }
}

}  // namespace

RootHold::Keeping keep_root(ServeState& state, const fs::path& root, RootHold& hold, std::string& told) {
    RootHold::Keeping kept = hold.keep();
    // Any answer but Elsewhere forgets the holder last named, so its return is said again. For the
    // answers A, A, Same, A, the second is silent and the fourth counts as new.
    if (kept.kept != RootHold::Kept::Elsewhere) told.clear();
    switch (kept.kept) {
        case RootHold::Kept::Same:
        case RootHold::Kept::Unsure:
            break;
        case RootHold::Kept::Elsewhere:
            // A root already away says it here; one being served says it as it goes away.
            if (kept.why != told && state.activity->root_away_since() != 0) say_held_elsewhere(root, kept.why, false);
            // Kept even when nothing was logged here: a root still being served is reported by
            // root_change later in the same turn, and the next turn must not repeat it.
            told = kept.why;
            break;
        case RootHold::Kept::Again:
            log()->info("the root {} is not the folder this store locked, and holds {} again", root.string(),
                        (root / "serving.lock").string());
            // Swapped between two turns: what is open is of the folder that went. A root that
            // was away is opened afresh as it comes back.
            if (state.activity->root_away_since() == 0) open_afresh(state, root);
            break;
    }
    return kept;
}

void root_change(ServeState& state, const fs::path& root, RootShare* share, bool reachable,
                 const std::string& held_elsewhere) {
    const std::string shown = root.string();
    switch (state.activity->note_root_reachable(reachable)) {
        case RootChange::Unchanged:
            break;
        case RootChange::WentAway: {
            // Another store's hold comes first, because such a root does answer the probe; saying
            // that it cannot be reached, or adding sign-in trouble, would mislead the operator.
            if (!held_elsewhere.empty()) {
                say_held_elsewhere(root, held_elsewhere, true);
                break;
            }
            log()->warn("the root {} cannot be reached.  Every computer is told to come back until it can; "
                        "nothing is lost - a run cut off is tried again by the computer that sent it.",
                        shown);
            std::string signing_in;
            // Without a share, or without trouble on it, `signing_in` stays empty and the message
            // ends after its last sentence.
            if (share) {
                if (auto trouble = share->trouble(root)) {
                    signing_in = fmt::format("  Signing in to {}: {}", trouble->first, trouble->second);
                }
            }
            notify::notify(notify::NotifyEvent::root_missing, shown,
                           fmt::format("The store's root, {}, cannot be reached.  Every computer is being "
                                       "told to come back; a run cut off is tried again by the computer "
                                       "that sent it.  The store opens everything afresh by itself when "
                                       "the root is back.{}",
                                       shown, signing_in));
            break;
        }
        case RootChange::CameBack: {
            // Handles are renewed before the return is announced, since those opened earlier may
            // belong to the folder as it was before the loss.
            open_afresh(state, root);
            notify::notify(notify::NotifyEvent::root_back, shown,
                           fmt::format("The store's root, {}, can be reached again, and the store has "
                                       "opened everything afresh.",
                                       shown));
            break;
        }
    }
}

http::Task<void> root_watch(State state, fs::path root, std::shared_ptr<RootShare> share,
                            std::weak_ptr<RootHold> hold) {
    std::string told;  // the other store last said to hold the root
    for (;;) {
        co_await pause(kRootWatchPeriod);
        // Checked after the pause, so a move begun during the wait is noticed. The root's noted
        // condition stays as it was until a later turn.
        if (is_moving()) continue;
        RootProbe probed{RootState::Away, {}, {}};
        try {
            probed = co_await http::blocking([&] { return root_probe_job(root, share.get()); });
        } catch (...) {
            probed = {RootState::Away, {}, "the probe failed", 0};  // a job that ended abnormally counts as not reachable
        }
        // Reopening the registry when the root is back is SQLite work: a job of its own.
        (void)co_await job([&] {
            // A newer format is noted only for a root that is away; any other answer passes 0 and
            // so clears an earlier note.
            state->activity->note_root_newer_format(probed.state == RootState::Away ? probed.newer_format : 0);
            bool reachable = probed.state != RootState::Away;
            // Locked again before it is served: a root put back as a copy is a file nobody holds.
            std::string held_elsewhere;
            // Locking the weak pointer keeps the hold alive for this block only. Once the serve
            // run has let it go, there is nothing to check and the probe's answer is used as it
            // is.
            if (auto held = hold.lock(); held && reachable) {
                const RootHold::Keeping kept = keep_root(*state, root, *held, told);
                // Unsure counts as not reachable, just as Elsewhere does, but leaves
                // `held_elsewhere` empty, so the loss is reported as an ordinary one.
                reachable = kept.kept == RootHold::Kept::Same || kept.kept == RootHold::Kept::Again;
                if (kept.kept == RootHold::Kept::Elsewhere) held_elsewhere = kept.why;
            }
            root_change(*state, root, share.get(), reachable, held_elsewhere);
            // `reachable` may have turned false above. The disk is judged only while the root is
            // served, so an absence is never taken for room made on the disk.
            if (reachable) disk_full_change(*state, root, probed.state == RootState::Full);
        });
    }
}

http::Task<void> restores_task(State state) {
    for (;;) {
        co_await pause(kMinute);
        // A skipped turn takes nothing from the activity, so restores finished during a move are
        // left for a later turn.
        if (is_moving()) continue;
        (void)co_await job([&] {
            for (const FinishedRestore& r : state->activity->take_finished_restores()) {
                // One restore that cannot be written is logged, and the loop goes on with the
                // rest.
                if (auto written = state->registry->record_restore(r); !written) {
                    log()->warn("could not write down a restore: {}", written.error().message());
                }
            }
        });
    }
}

// `file` only names the file in the log; the accounts object does its own reading and decides
// whether anything changed. An unchanged file is passed over silently, as this look comes round
// every 5 s.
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
    // Starting at the current time makes the first look immediate.
    Ticker ticker{std::chrono::steady_clock::now(), kAccountsTick};
    for (;;) {
        co_await ticker.tick();
        (void)co_await job([&] { accounts_look(*state->accounts, file); });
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
    // The stamps are taken before the files are read. A file replaced between the two steps then
    // differs from the stamps kept, and the next look reads it again.
    CertStamps now = config::certificate_stamps(cert, key);
    if (now == held) return;
    // The steps stop at the first error: an unreadable certificate means the key is not read, and
    // a pair that from_pem refuses ends in the same warning.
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
    // Needed for the log line alone. If it cannot be worked out, an empty text is logged and the
    // new certificate stays in use.
    auto fingerprint = tls::certificate_fingerprint(cert);
    log()->info("picked up a renewed certificate, fingerprint {}", fingerprint ? *fingerprint : std::string());
}

http::Task<void> certificate_watch(fs::path cert, fs::path key, std::shared_ptr<http::TlsConfig> tls) {
    // The baseline for the first comparison; it lives in the coroutine, and each look updates it
    // through a reference.
    CertStamps held = config::certificate_stamps(cert, key);
    // The first look comes ten minutes after the start, unlike the accounts watch, because the
    // baseline has only just been taken.
    Ticker ticker{std::chrono::steady_clock::now() + kCertificateTick, kCertificateTick};
    for (;;) {
        co_await ticker.tick();
        (void)co_await job([&] { certificate_look(cert, key, *tls, held); });
    }
}

}  // namespace ostrel::serve
