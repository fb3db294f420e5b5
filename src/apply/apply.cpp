/*
 * Puts a newer store release in place by itself after the hour set, and later tells how that went.
 * A call to apply_pending_update either settles an update already begun or attempts a new one.
 * What links the two is on disk: apply-pending.json is written before the updater is started, so
 * whichever store runs afterwards can compare its own version with the one meant. The updater's
 * note carries a failure back, and the "apply" chore note keeps attempts to one per local day.
 */
#include "apply/apply.h"

#include <fmt/format.h>

#include "activity/chore.h"
#include "base/log.h"
#include "feed/feed.h"
#include "json/json.h"
#include "notify/notifier.h"
#include "platform/files.h"
#include "platform/programs.h"
#include "records/update_request.h"
#include "records/version.h"
#include "registry/registry.h"
#include "time_words/time_words.h"

namespace ostrel::apply {

namespace {

// Seconds the updater may stay silent before settle calls the update failed. The "ten minutes" in
// its message is this number in words, so the two change together.
constexpr std::uint64_t kSilence = 600;

auto log() { return log_target("ostrel_store::apply"); }

// Pads to two digits, so that 7 and 5 read as 07:05 in the held notice.
std::string two(std::uint32_t n) { return fmt::format("{:02}", n); }

// Gives the updater's words only when they begin with "failed". A missing note, or one that says
// something else, is none, and settle goes on waiting.
std::optional<std::string> failure_note(const fs::path& home) {
    auto text = platform::read_file(update_note_path(home));
    if (!text) return std::nullopt;
    std::string_view t = *text;
    // Trimmed as every outcome note is read.
    while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\r' || t.front() == '\t'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
        t.remove_suffix(1);
    // The view looks into the text read above, so a copy is returned.
    if (t.size() >= 6 && t.starts_with("failed")) return std::string(t);
    return std::nullopt;
}

// Judges an update begun earlier: done, failed or not yet known. While it is not known it returns
// none and leaves the pending file, so the next call asks again.
std::optional<std::string> settle(const ApplyInputs& in, const Pending& p) {
    auto failure = failure_note(in.home);
    std::string text;
    bool failed = false;
    // The running version is tested before the updater's note: a store that already is the wanted
    // version counts as updated whatever the note says.
    if (same_version(p.to, in.own_version)) {
        text = fmt::format("updated to {} from {}, at the hour set; the store that was running is kept beside this one",
                           in.own_version, p.from);
    } else if (failure) {
        failed = true;
        text = fmt::format("Ostrel Store {} could not be put in place of {} - {}", p.to, p.from, *failure);
    } else if ((p.at > in.now ? 0 : in.now - p.at) < kSilence) {
        // Still within the wait. Begun at 1000, it waits at 1599 (599 seconds) and gives up at
        // 1600. A start later than now, as after the clock was set back, counts as 0 seconds,
        // where the unsigned subtraction would wrap to a huge number and fail the update at once.
        return std::nullopt;
    } else {
        failed = true;
        text = fmt::format(
            "Ostrel Store {} could not be put in place of {}: the updater said nothing in ten minutes, and this is still {}",
            p.to, p.from, in.own_version);
    }
    (void)platform::remove_name(pending_path(in.home));
    // The pending file is removed by now, so the outcome is told once and the next call goes to
    // attempt.
    notify::notify(notify::NotifyEvent::store_updated, failed ? "failed " + p.file : p.file,
                   text + "." + (failed ? "  The Updates page offers it again, and says what the updater said." : ""));
    // This note carries today's date, so attempt finds it and starts nothing more until the next
    // local day.
    note_chore_done(in.notes_folder, "apply", ChoreNote{in.now, text, 0, failed});
    if (failed) log()->warn("{}", text);
    else log()->info("{}", text);
    return text;
}

// Tries one update when the policy allows it, the hour has come and today has no note yet. Those
// three tests return none without leaving a trace; every later way out writes the chore note and
// so uses up the day.
std::optional<std::string> attempt(const ApplyInputs& in) {
    if (in.store != text::UpdatePolicy::apply) return std::nullopt;
    auto clock = time_words::local_clock(in.now);
    // With 03:30 set, 03:29 is too early while 03:30 and 04:00 both pass. A store that was not
    // running at the hour therefore catches up later the same day.
    if (clock.hour < in.at.hour || (clock.hour == in.at.hour && clock.minute < in.at.minute)) return std::nullopt;
    if (auto note = read_chore_note(in.notes_folder, "apply")) {
        // Local dates are compared, not a span of 24 hours, so a note from 23:50 does not hold
        // back an attempt after midnight.
        if (time_words::local_clock(note->when).date == clock.date) return std::nullopt;
    }
    // Writes the day's chore note and hands the text back, so that a return can do both at once.
    // With took false the note carries no duration.
    auto noted = [&](std::string text, bool problem, bool took = true) {
        note_chore_done(in.notes_folder, "apply",
                        ChoreNote{in.now, text, took ? std::optional<std::uint64_t>(0) : std::nullopt, problem});
        return text;
    };
    auto listed = feed::read_releases(in.home);
    if (!listed) return noted(fmt::format("the releases folder could not be read: {}", listed.error()), true);
    ApplyCheck check = would_turn_away(*listed, in.own_version, feed::current_client_versions(in.registry));
    if (check.kind == ApplyCheck::NothingNewer) {
        return noted(fmt::format("nothing to apply: the releases folder holds no store newer than {}", in.own_version),
                     false, false);
    }
    const Release& r = check.release;
    if (check.kind == ApplyCheck::TurnsAway) {
        // A held release is told to the operator as well as noted, and nothing is started. The
        // same check runs again on the next day, so it goes ahead once the older computers are
        // updated.
        notify::notify(notify::NotifyEvent::store_updated, "held " + r.file,
                       fmt::format("{}.  It is in the releases folder, and the hour for applying it ({}:{}) has passed "
                                   "today.",
                                   check.sentence, two(in.at.hour), two(in.at.minute)));
        return noted("held: " + check.sentence, true);
    }
    // Both are needed: the updater is started with the settings file's path, and what it updates
    // is the service.
    if (!in.facts.is_the_service || !in.facts.settings_file) {
        return noted(fmt::format("Ostrel Store {} is in the releases folder, and applying it by itself takes the store "
                                 "running as the service from a settings file; this one {}",
                                 r.version, in.facts.is_the_service ? "was started without one" : "is not the service"),
                     true);
    }
    const fs::path pending = pending_path(in.home);
    {
        auto file = platform::File::create_truncate(pending);
        // Stops at the first step that fails and returns its error. The sync puts the file on the
        // disk before the updater can end this process.
        auto write = [&]() -> platform::IoResult<void> {
            if (!file) return tl::unexpected(file.error());
            if (auto w = file->write_all(json::write_pretty(Pending{in.own_version, r.version, r.file, in.now})); !w)
                return w;
            if (auto s = file->sync(); !s) return s;
            return file->close();
        }();
        // No updater is started without its pending file, since the next store would then have
        // nothing to settle.
        if (!write) return noted(fmt::format("could not write apply-pending.json: {}", write.error().message()), true);
    }
    const std::string putting = fmt::format("putting Ostrel Store {} in the place of {}", r.version, in.own_version);
    // Noted before the start, because the updater may stop this store before it gets to write
    // anything more. The last attempt's update note is removed next, or settle could take an old
    // failure for this one's.
    noted(putting, false, false);
    (void)platform::remove_name(update_note_path(in.home));
    // The numbers alone reach the updater's command line: it takes a file of that name first.
    std::vector<std::string> args = {"--config", in.facts.settings_file->string(), "service", "update",
                                     version_numbers(r.version).value_or(""), "--note", update_note_path(in.home).string()};
    // Holds the reason when the start fails. There are two ways to start: a request file naming
    // the release, where the facts give a path for one, or else the updater run directly with the
    // arguments above.
    std::optional<std::string> not_started;
    if (in.facts.update_request) {
        if (auto w = platform::write_file_atomic(*in.facts.update_request, update_request_text(UpdateRequest{r.file, {}}));
            !w)
            not_started = "its request could not be written to " + in.facts.update_request->string() + ": " +
                          w.error().message();
    } else if (auto started = platform::run_elevated(in.facts.may_manage, in.facts.exe, args); !started) {
        not_started = started.error().message();
    }
    // The pending file is taken back, otherwise settle would report a silent updater ten minutes
    // later. The chore note written above is followed by one with the failure.
    if (not_started) {
        (void)platform::remove_name(pending);
        std::string text = fmt::format("{}: the updater could not be started ({})", putting, *not_started);
        notify::notify(notify::NotifyEvent::store_updated, "failed " + r.file, text + ".");
        return noted(text, true);
    }
    log()->info("{}, at the hour set: the updater is running", putting);
    return putting;
}

}  // namespace

fs::path pending_path(const fs::path& home) { return home / "apply-pending.json"; }
// The updater is given this path after --note, and failure_note reads it back.
fs::path update_note_path(const fs::path& home) { return home / "service-update.txt"; }

// A missing file and one that can't be parsed are both none, and apply_pending_update then treats
// the update as not begun.
std::optional<Pending> read_pending_update(const fs::path& home) {
    auto text = platform::read_file(pending_path(home));
    if (!text) return std::nullopt;
    auto p = json::read<Pending>(*text);
    if (!p) return std::nullopt;
    return std::move(*p);
}

// Looks at the newest store release only. If that one would turn computers away, an older release
// that is still newer than this store is not tried in its place.
ApplyCheck would_turn_away(const std::vector<Release>& records, std::string_view own,
                           const std::vector<std::optional<std::string>>& versions) {
    const Release* r = newest_release_of_kind(records, ProductKind::store);
    if (!r || !is_newer_version(r->version, own)) return ApplyCheck{};
    // A release that names no oldest client, or a store without client versions to compare, can
    // turn nobody away.
    if (!r->oldest_client.empty() && !versions.empty()) {
        if (auto count = feed::computers_turned_away(r->oldest_client, versions); count > 0) {
            // The sentence goes into notices as it stands, so the plural follows the count: "1
            // computer", "3 computers".
            return ApplyCheck{ApplyCheck::TurnsAway, *r,
                              fmt::format("Ostrel Store {} serves Ostrel {} and newer, and would turn away {} computer{} "
                                          "on this store running something older - update them first, or apply it "
                                          "from the Updates page regardless",
                                          r->version, r->oldest_client, count, count == 1 ? "" : "s")};
        }
    }
    return ApplyCheck{ApplyCheck::Newer, *r, {}};
}

// An update already begun comes first, so a second one never starts while its pending file can be
// read. One call does one of the two, never both.
std::optional<std::string> apply_pending_update(const ApplyInputs& in) {
    if (auto p = read_pending_update(in.home)) return settle(in, *p);
    return attempt(in);
}

}  // namespace ostrel::apply
