#pragma once
// The settings in effect: the command line over the settings file over the built-in
// defaults, with one row per setting saying what it came to and where it came from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "config/neighbours.h"
#include "config/notify_choices.h"
#include "config/settings_file.h"
#include "store/root.h"
#include "text/socket_addr.h"
#include "text/values.h"

namespace ostrel::config {

// Where a value came from.
enum class SettingOrigin : std::uint8_t { command_line = 0, file = 1, default_ = 2 };

[[nodiscard]] std::string_view origin_text(SettingOrigin o);

// One row of "config show".
struct ShownSetting {
    std::string key;    // "store.writers"; "notify" for the whole [notify] table
    std::string value;  // as the operator should read it
    SettingOrigin origin = SettingOrigin::default_;
};

// What the command line gave, one optional value per setting that has an option. The
// global options fill the first group; `collect`, `report` and `summarize` the others.
struct SettingOverrides {
    std::optional<std::string> name;
    std::optional<bool> hosted;
    std::optional<fs::path> root;
    std::optional<fs::path> accounts;
    std::optional<text::SocketAddr> listen;
    std::optional<std::uint64_t> writers;
    std::optional<std::uint64_t> uploads;
    std::optional<std::uint64_t> writers_per_account;
    std::optional<std::uint32_t> packs_per_minute;
    std::optional<std::uint64_t> max_pack_mb;
    std::optional<fs::path> tls_cert;
    std::optional<fs::path> tls_key;
    std::optional<bool> plain_http;
    std::optional<bool> allow_insecure_remote;
    std::optional<fs::path> log_dir;
    std::optional<std::string> service_user;

    // collect
    std::optional<std::uint64_t> grace_hours;
    std::optional<std::int64_t> keep_all_days;
    std::optional<std::int64_t> daily_days;
    std::optional<std::int64_t> weekly_weeks;
    std::optional<std::int64_t> monthly_months;
    std::optional<std::int64_t> yearly_years;
    std::optional<std::uint32_t> over_percent;

    // report
    std::optional<std::uint64_t> report_quiet_after_days;

    // summarize
    std::optional<std::uint64_t> summarize_quiet_after_days;
    std::optional<std::string> from;
    std::optional<fs::path> outbox;
};

// What the serve run takes whole.
struct ServeSettings {
    fs::path root;
    fs::path accounts;
    std::optional<std::string> name;
    std::optional<std::string> address;  // as check_store_address cleaned it
    std::optional<fs::path> home;        // the key's value; home_folder() says what is used
    // Where the record of the roots this store made is kept, off any data disk: the settings
    // file's folder, else the system's state folder.
    fs::path state_folder;
    std::optional<fs::path> cert;        // unset when the store serves its own certificate
    std::optional<fs::path> key;
    std::optional<std::string> provisioning_key_sha256;  // trimmed, lower case
    std::optional<std::string> feed;                     // unset: never look
    text::SocketAddr listen;
    std::uint64_t writers = 4;
    std::uint64_t uploads = 16;  // never 0
    std::uint64_t writers_per_account = 0;
    std::uint64_t max_pack_mb = 256;
    text::TimeOfDay update_at{4, 0};
    std::uint32_t packs_per_minute = 0;
    bool hosted = false;
    bool plain_http = false;
    bool allow_insecure_remote = false;
    bool clients_may_self_update = false;
    text::UpdatePolicy update_store = text::UpdatePolicy::notify;
    text::UpdatePolicy update_clients = text::UpdatePolicy::notify;
};

// The settings page's part; present only when admin.listen is set.
struct AdminSettings {
    text::SocketAddr listen;
    std::optional<std::string> user;
    std::optional<std::string> password_phc;
};

// The mail server in effect; present only when mail.smtp names one.
struct MailSettings {
    std::string smtp;
    std::string from;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> operator_;
    text::MailSecurity security = text::MailSecurity::starttls;
};

struct EffectiveSettings {
    ServeSettings serve;
    std::string service_user;
    std::optional<fs::path> log_dir;

    std::uint64_t grace_hours = 48;
    std::int64_t keep_all_days = 7;
    std::int64_t daily_days = 30;
    std::int64_t weekly_weeks = 13;
    std::int64_t monthly_months = 24;
    std::int64_t yearly_years = 10;
    std::uint32_t over_percent = 50;

    std::uint64_t report_quiet_after_days = 3;

    std::string from;
    std::optional<fs::path> outbox;
    std::uint64_t summarize_quiet_after_days = 3;
    text::TimeOfDay summarize_at{7, 0};
    DaySet days = kMondayOnly;

    std::optional<AdminSettings> admin;
    std::optional<std::string> time_zone;
    std::optional<MailSettings> mail;
    NotifyChoices notify;

    std::vector<ShownSetting> rows;  // 48, in their fixed order
    std::optional<fs::path> file;    // the settings file read
};

// The From of the letters when nothing else names one.
inline constexpr std::string_view kDefaultFrom = "Ostrel Backup <ostrel-store@localhost>";
// The release archive looked at once a day when update.feed is not given.
inline constexpr std::string_view kDefaultFeed = kReleaseArchive;

// Merges the command line over the file over the defaults. Never fails: the file's values
// were checked when it was read.
[[nodiscard]] EffectiveSettings resolve_settings(const SettingOverrides& overrides,
                                                 const std::optional<LoadedConfig>& file);

// The whole text of "config show".
[[nodiscard]] std::string show_settings_text(const EffectiveSettings& s);

// The keys of the rows the command line set, in row order.
[[nodiscard]] std::vector<std::string> collect_command_line_keys(
    const std::vector<ShownSetting>& rows);
[[nodiscard]] std::vector<std::string> command_line_keys(const EffectiveSettings& s);

// The serve settings written back out as command-line options, for a service installed
// without a settings file.
[[nodiscard]] std::vector<std::string> settings_as_arguments(const ServeSettings& s);

// The mail server the file names, with `from` for a blank mail.from.
[[nodiscard]] std::optional<MailSettings> mail_settings(const Config& c, std::string_view from);

// The record of made roots for these settings: in the state folder, carried over from the
// home where an older store kept it.
[[nodiscard]] MadeRoots made_roots(const ServeSettings& s);
[[nodiscard]] inline MadeRoots made_roots(const EffectiveSettings& s) { return made_roots(s.serve); }

// The folder of the store's own things: store.home, else the folder the root is in.
[[nodiscard]] fs::path home_folder(const ServeSettings& s);
[[nodiscard]] inline fs::path home_folder(const EffectiveSettings& s) {
    return home_folder(s.serve);
}

// Where the settings page's setup code is kept: setup-code.txt in the home, or, while the home
// is not there (on a disk not mounted, whose bare mount point is no place to write), in the
// state folder beside the settings file (the system's state folder when none is given).
[[nodiscard]] fs::path setup_code_path(const fs::path& home, const fs::path& state_folder);
[[nodiscard]] inline fs::path setup_code_path(const EffectiveSettings& s) {
    return setup_code_path(home_folder(s), s.serve.state_folder);
}

// The store's own certificate and key under the root: <root>/tls/certificate.pem, key.pem.
[[nodiscard]] std::pair<fs::path, fs::path> own_certificate_paths(const fs::path& root);

// Refuses a store that could never take a pack: no writer, or no size a pack may have.
[[nodiscard]] Result<void> check_pack_limits(std::optional<std::uint64_t> writers,
                                             std::optional<std::uint64_t> max_pack_mb);

// Refuses TLS settings that contradict each other.
[[nodiscard]] Result<void> check_tls_settings(const ServeSettings& s);

// The last-modification times of a certificate and its key, or none when either cannot be
// looked at; a change means the pair was renewed.
using FileStamp = std::filesystem::file_time_type;
[[nodiscard]] std::optional<std::pair<FileStamp, FileStamp>> certificate_stamps(
    const fs::path& cert, const fs::path& key);

}  // namespace ostrel::config
