// The one table of settings the page draws and the writer saves, and the page's sections.

#include "dashboard/settings.h"

namespace ostrel::dashboard {

namespace {

using K = SettingKind;
using T = TakesEffect;

// The examples shown in three rows' help: a store's name, the name a router forwards here,
// and the host of the release archive.
constexpr std::array<SettingRow, kSettingRows> kTable{{
    {"store", "name",
     "What this store is called to the people whose computers back up to it - The Hendersons' backups.  The "
     "client shows it in place of the address.",
     K::Text, T::Restart},
    {"store", "address",
     "What a computer away from this network types as the store address in Ostrel's sign-in screen - "
     "backup.example.net:8484, the name the router forwards here.  Put on the store's own certificate, and in the "
     "welcome letter to a new account, which cannot be sent without it.",
     K::Text, T::Restart},
    {"store", "root",
     "Where the accounts live.  To take the data to another disk or a share, use Move the data on the Maintenance "
     "page rather than changing this: it copies with the store serving, checks every file, and changes this itself "
     "at the end.",
     K::Path, T::Restart},
    {"store", "home",
     "Where the store keeps its own things - the wording of its mail, the releases, the logs, the chores' scripts.  "
     "Blank for the folder the root is in.  A move of the data sets it, so that those stay where they were.",
     K::Path, T::Restart},
    {"store", "accounts", "Who may sign in, as JSON.", K::Path, T::Restart},
    {"store", "listen", "Address and port to serve on; 0.0.0.0 is every address.", K::Text, T::Restart},
    {"store", "writers", "Uploads in flight at once.", K::WholeNumber, T::Restart},
    {"store", "max_pack_mb", "Largest pack accepted, in megabytes.", K::WholeNumber, T::Restart},
    {"store", "log_dir", "Where a service's log goes; blank for the journal under systemd.", K::Path, T::Restart},
    {"store", "service_user", "The user the service runs as, under systemd.", K::Text, T::NextInstall},
    {"tls", "cert", "A certificate as PEM with its chain; blank and the store makes its own.", K::Path, T::Restart},
    {"tls", "key", "The certificate's key.", K::Path, T::Restart},
    {"tls", "plain_http", "Serve plain HTTP - only behind a proxy that speaks TLS, or on loopback.", K::TrueFalse,
     T::Restart},
    {"tls", "allow_insecure_remote", "With plain HTTP, an address other than loopback.", K::TrueFalse, T::Restart},
    {"collect", "keep_all_days",
     "Keep every run for this many days.  Every computer on the store is shown these tiers.", K::WholeNumber,
     T::NextRun},
    {"collect", "daily_days", "Then one a day for this many days.", K::WholeNumber, T::NextRun},
    {"collect", "weekly_weeks", "Then one a week for this many weeks.", K::WholeNumber, T::NextRun},
    {"collect", "monthly_months", "Then one a month for this many months.", K::WholeNumber, T::NextRun},
    {"collect", "yearly_years", "Then one a year for this many years.", K::WholeNumber, T::NextRun},
    {"collect", "grace_hours", "Packs younger than this are never touched.", K::WholeNumber, T::NextRun},
    {"collect", "over_percent", "A pack this much waste is rewritten by --compact.", K::WholeNumber, T::NextRun},
    {"report", "quiet_after_days", "A computer silent this long is called quiet.", K::WholeNumber, T::NextRun},
    {"summarize", "from", "The From header on every letter.", K::Text, T::NextRun},
    {"summarize", "days",
     "The store's letter schedule: the days its own letter goes to the operator, and every account's letter that "
     "follows the store, which is the default.  All seven is daily.  An account can have a schedule of its own on "
     "its page.",
     K::Days, T::Restart},
    {"summarize", "at",
     "The hour, HH:MM on these pages' clock, on those days; also the hour at which an account that hears only when "
     "something needs attention is written to, on a day something does.",
     K::Text, T::Restart},
    {"update", "clients_may_self_update",
     "Whether a computer may take the newest release itself, from its own check for updates, rather than waiting "
     "for the operator to roll it out.",
     K::TrueFalse, T::Restart},
    {"update", "feed",
     "Where new releases are looked for once a day - the archive at releases.ostrel.example, which keeps every "
     "release ever published.  What is newer than what is here is said on the Maintenance page and as a "
     "notification, and taken as the two policies below say.  Blank, the store never looks.",
     K::Text, T::Restart},
    {"update", "store",
     "What the daily look does with a newer release of the store itself: notify says so and takes it when asked on "
     "the Maintenance page; fetch takes it into the releases folder by itself; apply takes it and puts it in place "
     "at the hour below, unless it would turn computers away.  Under notify and fetch the store is updated only "
     "from the button under Running unattended.",
     K::Text, T::Restart},
    {"update", "at",
     "The hour, HH:MM on these pages' clock, at which a store release is applied under apply.  The service stops "
     "for a few seconds and starts again on the new release; backups under way come back by themselves.",
     K::Text, T::Restart},
    {"update", "clients",
     "The same for a newer Ostrel: notify, or fetch into the releases folder.  Either way the computers take it "
     "only when the Computers page rolls it out, or when a person at one asks and clients_may_self_update allows.",
     K::Text, T::Restart},
    {"summarize", "outbox", "Where the letters are written; blank to print them.", K::Path, T::NextRun},
    {"summarize", "quiet_after_days", "A computer silent this long needs attention.", K::WholeNumber, T::NextRun},
    {"mail", "smtp",
     "The server, as host or host:port.  Blank, the store sends nothing and the letters go to the outbox.", K::Text,
     T::NextRun},
    {"mail", "security", "starttls (port 587, the usual), tls (465), or none (25, on your own network).", K::Text,
     T::NextRun},
    {"mail", "user", "The name to sign in to the server with, if it wants one.", K::Text, T::NextRun},
    {"mail", "password",
     "Kept in the file in the clear, so use an app-specific password.  Left blank here, it is not changed; to "
     "remove it, blank it in the file.",
     K::Password, T::NextRun},
    {"mail", "from", "The From address; the letters' From when blank.", K::Text, T::NextRun},
    {"mail", "operator", "Who gets the store's own weekly letter - what needs attention.  Blank for nobody.", K::Text,
     T::NextRun},
    {"admin", "listen", "Where this page is served; loopback only.", K::Text, T::Restart},
    {"admin", "user", "The name this page asks for.", K::Text, T::AtOnce},
    {"admin", "time_zone",
     "The zone times on these pages are shown in, by name - Pacific/Honolulu, Europe/London.  Blank for this "
     "machine's own.",
     K::Text, T::Restart},
}};

// The ids here are the section names the rows of kTable carry; all eight that occur there have an
// entry, so a row with a new section needs one too. The third text is written by hand, apart from
// each row's TakesEffect, and must be kept in step with it: the summarize text speaks of two
// moments because its days and at rows are Restart while from, outbox and quiet_after_days are
// NextRun. The order differs from the rows', where update comes before mail. Fewer than eight
// entries would still compile and leave an empty section at the end.
constexpr std::array<SettingsSection, 8> kSections{{
    {"store", "Store", "Take effect when the store is started again."},
    {"tls", "TLS", "Take effect when the store is started again."},
    {"collect", "Collecting",
     "Take effect the next time collect runs, which is Sunday's task or your own.  The retention tiers are also what "
     "every computer on this store is told it keeps."},
    {"report", "Report", "Take effect the next time report runs."},
    {"summarize", "Letters",
     "The schedule takes effect when the store is started again; the rest the next time the letters are written, "
     "which is the weekly task or your own."},
    {"mail", "Mail",
     "Take effect the next time a letter is sent.  An account's letter goes to the address chosen for it - on its "
     "page here, or in Ostrel's account screen at one of its computers; the operator's goes to the address below.  A "
     "test message goes now, with what is saved."},
    {"update", "Updating",
     "Takes effect when the store is started again.  The releases themselves go in the releases folder beside the "
     "logs - put there by hand, downloaded on the Updates page, or taken by the daily look when a policy says fetch; "
     "the Updates page is where the store and the computers are updated from.  Nothing is applied by itself."},
    {"admin", "This page",
     "The address takes effect when the store is started again; the name and a new password at once."},
}};

}  // namespace

// Joins section and key with a dot, so the row "store", "listen" gives "store.listen". The key
// alone will not do as a name, since several occur twice: listen under store and admin, at under
// summarize and update, quiet_after_days under report and summarize. save_settings_form looks up
// the posted value under this name and begins its refusals with it, so the field on the page has
// to carry the same text. The writer hands section and key to the document separately, so this
// joined form does not reach the file.
std::string SettingRow::full_key() const {
    // An owned string rather than a view, because callers build on the result: the Days handling
    // appends ".form" and the weekday names to it.
    std::string out(section);
    // The dot is fixed by literals in the writer: is_listen_key compares with "store.listen" and
    // "admin.listen", and blank_key_default with "update.feed". With another separator those
    // comparisons would quietly fail, and the listen probe and the blank feed would lose their
    // special treatment.
    out += '.';
    // The key goes last, so the row "summarize", "days" ends as "summarize.days", and its boxes
    // are then read as "summarize.days.sun" through "summarize.days.sat".
    out += key;
    return out;
}

// save_settings_form walks this table twice, first to turn weekday boxes into one text per Days
// row, then to check and write each posted value. Apart from admin.new_password, a posted name
// without a row here is ignored, so adding a row is what makes a key savable. Row order decides
// which refusal is seen in the second walk, as the first bad value ends it. The array is constant
// and lives as long as the program, so references to its rows stay good. Too few rows for
// kSettingRows would compile and leave blank ones whose full key is a lone dot.
const std::array<SettingRow, kSettingRows>& settings_table() { return kTable; }
// The count is part of the return type, so a ninth section means changing the 8 here, on kSections
// and in the declaration together. A section's rows are to be found by comparing names, not by
// taking a run of neighbours: in kTable the summarize rows stand in two groups with the update
// rows between them.
const std::array<SettingsSection, 8>& settings_sections() { return kSections; }

}  // namespace ostrel::dashboard
