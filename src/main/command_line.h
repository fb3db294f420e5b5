#pragma once
// The program's command line: the global options, the twelve subcommands and their own
// arguments, declared once (build_command: each command in one row of its level's table,
// beside the reading of its arguments) and read into `Options`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "base/version.h"
#include "config/effective.h"
#include "cli/cli.h"
#include "manage/accounts_command.h"
#include "text/socket_addr.h"

namespace ostrel::cmd {

namespace fs = std::filesystem;

inline constexpr std::string_view kProgram = "ostrel-store";

struct ConfigShow {};
struct ConfigInit {
    std::optional<std::string> here;
    bool force = false;
};
struct ConfigPath {};
struct ConfigSetupCode {};
struct ConfigProvisioningKey {};
using ConfigCommand =
    std::variant<ConfigShow, ConfigInit, ConfigPath, ConfigSetupCode, ConfigProvisioningKey>;

struct ServiceInstall {
    std::optional<std::uint32_t> handover;
    bool with_tasks = false;
    std::optional<fs::path> note;
};
struct ServiceUninstall {
    bool with_tasks = false;
    std::optional<fs::path> note;
};
struct ServiceStart {};
struct ServiceStop {};
struct ServiceStatus {};
struct ServiceRun {};
struct ServiceUpdate {
    std::optional<std::string> what;
    bool force = false;
    std::optional<fs::path> note;
    std::optional<fs::path> request;
};
using ServiceCommand = std::variant<ServiceInstall, ServiceUninstall, ServiceStart, ServiceStop,
                                    ServiceStatus, ServiceRun, ServiceUpdate>;

struct TasksInstall {};
struct TasksUninstall {};
using TasksCommand = std::variant<TasksInstall, TasksUninstall>;

struct About {};
struct HashToken {
    std::string token;
};
struct HashPassword {
    std::string password;
};
struct Accounts {
    manage::AccountsCommand command;
};
struct Fingerprint {};
struct Config {
    ConfigCommand command;
};
struct Service {
    ServiceCommand command;
};
struct Tasks {
    TasksCommand command;
};
struct Report {
    std::optional<std::uint64_t> quiet_after_days;
    bool json = false;
    bool quick = false;
};
struct Summarize {
    std::optional<std::uint64_t> quiet_after_days;
    std::optional<std::string> from;
    std::optional<fs::path> outbox;
    bool print = false;
    bool only_attention = false;
    bool json = false;
};
struct Collect {
    std::optional<std::string> account;
    bool keep_everything = false;
    std::optional<std::int64_t> keep_all_days;
    std::optional<std::int64_t> daily_days;
    std::optional<std::int64_t> weekly_weeks;
    std::optional<std::int64_t> monthly_months;
    std::optional<std::int64_t> yearly_years;
    std::optional<std::uint64_t> grace_hours;
    bool json = false;
    bool delete_ = false;  // --delete
    bool compact = false;
    std::optional<std::uint32_t> over;
};
struct Verify {
    std::optional<std::string> account;
    bool deep = false;
    bool json = false;
};

using Subcommand = std::variant<About, HashToken, HashPassword, Accounts, Fingerprint, Config,
                                Service, Tasks, Report, Summarize, Collect, Verify>;

// The whole command line. Every option is absent unless given; the sixteen that override
// one setting each fill the global part of `settings` (the options of `collect`, `report` and
// `summarize` stay in their subcommand until main merges them).
struct Options {
    std::optional<Subcommand> command;  // none: the store serves
    std::optional<fs::path> config;
    bool no_config = false;
    config::SettingOverrides settings;
};

// The complete definition: the program, its twelve subcommands, its eighteen options.
[[nodiscard]] cli::Command build_command();

// The `Subcommand` for the parse's chosen subcommand, or the message of a usage error.
[[nodiscard]] Worded<Subcommand> subcommand_from_matches(const cli::Matches& m);

// Reads the arguments after the program's name: the options, or the parser's own answer
// (help, version, a usage error) that ends the program.
[[nodiscard]] tl::expected<Options, cli::Exit> parse_command_line(std::span<const std::string> args);

// parse_command_line over the process's arguments; prints the parser's own answer and ends
// the process with its status.
[[nodiscard]] Options read_command_line(int argc, char** argv);

}  // namespace ostrel::cmd
