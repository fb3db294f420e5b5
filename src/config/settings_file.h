#pragma once
// The settings file, ostrel-store.conf: found, read into `Config` (the file as written,
// table by table, every key optional) and checked, so that a bad file is refused with one
// sentence naming the setting.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/notify_choices.h"
#include "text/socket_addr.h"

namespace ostrel::config {

namespace fs = std::filesystem;

// [store]
struct StoreSection {
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::optional<std::string> mode;
    std::optional<fs::path> root;
    std::optional<fs::path> home;
    std::optional<fs::path> accounts;
    std::optional<text::SocketAddr> listen;
    std::optional<std::uint64_t> writers;
    std::optional<std::uint64_t> uploads;
    std::optional<std::uint64_t> writers_per_account;
    std::optional<std::uint32_t> packs_per_minute;
    std::optional<std::uint64_t> max_pack_mb;
    std::optional<fs::path> log_dir;
    std::optional<std::string> service_user;
};

// [tls]
struct TlsSection {
    std::optional<fs::path> cert;
    std::optional<fs::path> key;
    std::optional<bool> plain_http;
    std::optional<bool> allow_insecure_remote;
};

// [collect]
struct CollectSection {
    std::optional<std::uint64_t> grace_hours;
    std::optional<std::int64_t> keep_all_days;
    std::optional<std::int64_t> daily_days;
    std::optional<std::int64_t> weekly_weeks;
    std::optional<std::int64_t> monthly_months;
    std::optional<std::int64_t> yearly_years;
    std::optional<std::uint32_t> over_percent;
};

// [report]
struct ReportSection {
    std::optional<std::uint64_t> quiet_after_days;
};

// [summarize]
struct SummarizeSection {
    std::optional<std::string> from;
    std::optional<fs::path> outbox;
    std::optional<std::uint64_t> quiet_after_days;
    std::optional<std::string> at;
    std::optional<std::string> days;
};

// [admin]
struct AdminSection {
    std::optional<text::SocketAddr> listen;
    std::optional<std::string> user;
    std::optional<std::string> password_phc;
    std::optional<std::string> provisioning_key_sha256;
    std::optional<std::string> time_zone;
};

// [mail]
struct MailSection {
    std::optional<std::string> smtp;
    std::optional<std::string> security;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> from;
    std::optional<std::string> operator_;  // the key `operator`
};

// [update]
struct UpdateSection {
    std::optional<bool> clients_may_self_update;
    std::optional<std::string> feed;
    std::optional<std::string> store;
    std::optional<std::string> clients;
    std::optional<std::string> at;
};

// The file as read. A table that is absent reads as an empty one.
struct Config {
    StoreSection store;
    TlsSection tls;
    CollectSection collect;
    ReportSection report;
    SummarizeSection summarize;
    AdminSection admin;
    MailSection mail;
    std::map<std::string, Said> notify;  // as written, in ascending key order
    UpdateSection update;
};

// A file that was read, and where from.
struct LoadedConfig {
    Config config;
    fs::path path;
};

// The usual place of the settings file: under %ProgramData%\OstrelStore on Windows,
// /etc/ostrel/ostrel-store.conf elsewhere.
[[nodiscard]] fs::path default_settings_path();

// Reads and checks a whole settings text. The error's message is the reason alone.
[[nodiscard]] Result<Config> parse_settings_file(std::string_view text);

// Finds and reads the settings file: `--config`'s path, else the usual place. Nothing
// when no `--config` was given and there is no file at the usual place.
[[nodiscard]] Result<std::optional<LoadedConfig>> load_settings_file(
    const std::optional<fs::path>& config_option);

}  // namespace ostrel::config
