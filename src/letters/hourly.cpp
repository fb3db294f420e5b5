// The hourly look: what the store raises about itself when nobody else would.

#include <fmt/format.h>

#include "base/log.h"
#include "letters/letters.h"
#include "notify/notify.h"
#include "platform/space.h"

namespace ostrel::letters {

// Keeps no memory of what it has raised: while a condition lasts, each call raises it again. A
// disk or certificate figure that cannot be read skips its own check, while an unreadable overview
// ends the look with a warning.
void hourly_look(const LetterStore& store, const std::optional<fs::path>& certificate) {
    const StoreSide& side = *store.side;
    const std::uint64_t now = side.now();
    const std::string root = store.root.string();

    if (auto space = platform::disk_free_space(store.root)) {
        if (auto said = side.low_disk_text(space->free, space->total)) {
            notify::notify(notify::NotifyEvent::disk_low, root, *said);
        }
    }

    if (certificate) {
        if (auto end = side.certificate_expiry(*certificate)) {
            // Made signed to match the expiry time, so the comparison and the subtraction below do
            // not mix signedness.
            const std::int64_t n = static_cast<std::int64_t>(now);
            const std::string when = time_words::stamp_with_ago(std::to_string(*end));
            const std::string title = certificate->string();
            // 1209600 seconds is 14 days. With 1000000 seconds left the certificate is reported as
            // expiring; with 1300000 left nothing is said; from the very second of its end it is
            // reported as expired.
            if (n < *end && *end - n < 1209600) {
                notify::notify(notify::NotifyEvent::certificate_expiring, title,
                               fmt::format("The certificate expires {}, and nothing has renewed it.", when));
            } else if (n >= *end) {
                notify::notify(notify::NotifyEvent::certificate_expiring, title,
                               fmt::format("The certificate expired {}, and every computer refuses it.", when));
            }
        }
    }

    for (std::string_view chore : {"verification", "collection"}) {
        auto note = side.read_note(store.root, chore);
        if (!note) {
            notify::notify_chore_overdue(
                chore, fmt::format("No {} has ever run.  The weekly chores do this; see the Maintenance page.", chore));
            // Without a note there is no time or outcome for the checks below to read.
            continue;
        }
        // The order matters: the times are unsigned, so a note dated after now would wrap to an
        // enormous age if subtracted first. 864000 seconds is ten days, which leaves a weekly
        // chore three days of grace.
        if (note->when < now && now - note->when > 864000) {
            notify::notify_chore_overdue(
                chore, fmt::format("The last {} was {}.  The weekly chores do this; see the Maintenance page.", chore,
                                   time_words::ago_words(now - note->when)));
        }
        // Separate from the age check, so a verification that is both old and had a problem raises
        // both events.
        if (chore == "verification" && note->problem) {
            notify::notify(notify::NotifyEvent::verification_failed, root,
                           fmt::format("The verification {} said: {}.  Its output is on the Maintenance page.",
                                       time_words::stamp_with_ago(std::to_string(note->when)), note->said));
        }
    }

    auto overview = store.look(notify::notifier_quiet_days());
    if (!overview) {
        log_target("ostrel_store::notify")->warn("the hourly look for quiet computers could not read the store: {}",
                                   overview.error().message());
        return;
    }
    for (const auto& account : overview->accounts) {
        for (const auto& c : account.computers) {
            // Computers that were superseded, revoked or refused for their version are passed
            // over, however long they have been silent.
            if (!c.quiet || c.superseded_at || c.revoked_at || c.refused_version) continue;
            std::string days = c.days_since_run ? fmt::format("{} days", *c.days_since_run) : "a while";
            // The account name is in the title so that computers with the same label in two
            // accounts stay distinct.
            notify::notify(notify::NotifyEvent::computer_quiet, fmt::format("{} ({})", c.label, account.name),
                           fmt::format("{} on {} has not backed up for {}.  Its last run was {}.", c.label,
                                       account.name, days, c.last_run.value_or("never")));
        }
    }
}

}  // namespace ostrel::letters
