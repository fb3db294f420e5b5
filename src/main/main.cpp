#include "main/main.h"

#include <cstdio>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/version.h"
#include "config/default_file.h"
#include "config/edit_file.h"
#include "config/settings_file.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "json/json.h"
#include "collect/removal_commands.h"
#include "main/data_commands.h"
#include "main/letters_seams.h"
#include "main/logging.h"
#include "main/service_commands.h"
#include "main/serving.h"
#include "manage/manage.h"
#include "notify/notify.h"
#include "platform/files.h"
#include "platform/process.h"
#include "share/share.h"
#include "store/root.h"
#include "text/unicode.h"
#include "time_words/time_words.h"
#include "unattended/unattended.h"
#include "wording/wording.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The status of a run that ended well: 3 after a serve run stopped to be started again.
int success_status = 0;

constexpr std::string_view platform_os() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "linux";
#endif
}

constexpr std::string_view platform_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// A subcommand whose work this build does not carry yet.
Result<void> not_in_this_build(std::string_view what) {
    return fail(fmt::format("this build does not do \"{}\" yet", what));
}

std::string_view name_of(const cmd::Subcommand& c) {
    struct Namer {
        std::string_view operator()(const cmd::About&) { return "about"; }
        std::string_view operator()(const cmd::HashToken&) { return "hash-token"; }
        std::string_view operator()(const cmd::HashPassword&) { return "hash-password"; }
        std::string_view operator()(const cmd::Accounts&) { return "accounts"; }
        std::string_view operator()(const cmd::Fingerprint&) { return "fingerprint"; }
        std::string_view operator()(const cmd::Config&) { return "config"; }
        std::string_view operator()(const cmd::Service& s) {
            constexpr std::string_view names[] = {"service install", "service uninstall", "service start",
                                                  "service stop",    "service status",    "service run",
                                                  "service update"};
            return names[s.command.index()];
        }
        std::string_view operator()(const cmd::Tasks& t) {
            return t.command.index() == 0 ? "tasks install" : "tasks uninstall";
        }
        std::string_view operator()(const cmd::Report&) { return "report"; }
        std::string_view operator()(const cmd::Summarize&) { return "summarize"; }
        std::string_view operator()(const cmd::Collect&) { return "collect"; }
        std::string_view operator()(const cmd::Verify&) { return "verify"; }
    };
    return std::visit(Namer{}, c);
}

fs::path settings_path_for(const cmd::Options& o) {
    return o.config ? *o.config : config::default_settings_path();
}

Result<void> config_provisioning_key(const cmd::Options& o) {
    fs::path path = settings_path_for(o);
    if (!platform::is_file(path).value_or(false)) {
        return fail(fmt::format(
            "there is no settings file at {}.  \"config init\" writes one; the key's hash goes in it.",
            path.string()));
    }
    std::string key = crypto::random_hex(32);
    if (auto written = config::write_provisioning_key_hash(path, crypto::sha256_hex(key)); !written) {
        return tl::unexpected(written.error());
    }
    print(fmt::format(
        "The provisioning key, shown this once:\n  {}\nGive it to the website that makes accounts, "
        "and nothing else: it is presented as a Bearer credential to /v1/provision on the store's "
        "own address.  Only its hash is in {}; if it is lost, run this again for a new one.  "
        "Restart the store to take it up.\n",
        key, path.string()));
    return {};
}

Result<void> config_init(const cmd::Options& o, const cmd::ConfigInit& init) {
    fs::path path = settings_path_for(o);
    std::optional<fs::path> base;
    if (init.here) {
        auto exe = platform::current_executable();
        if (!exe) {
            return tl::unexpected(Error(exe.error().message()).context("finding where this exe runs from"));
        }
        if (!exe->has_parent_path()) return fail(fmt::format("{} is not in a folder", exe->string()));
        base = exe->parent_path();
    }
    if (auto done = config::init_settings_file(path, init.force, base, std::cerr); !done) {
        return tl::unexpected(done.error());
    }
    if (base) {
        print(fmt::format("Wrote {}.  Every setting is in it at its default, with the store's folders "
                          "under {}; edit what should differ.\n",
                          path.string(), base->string()));
    } else {
        print(fmt::format("Wrote {}.  Every setting is in it at its default; edit what should differ.\n",
                          path.string()));
    }
    print("Started from it, the store makes its own certificate under the root, in tls.  To serve one "
          "from an authority instead, take the # off cert and key under [tls] and name the files.\n");
    print(fmt::format("Nobody may sign in until {} has a credential in it: see README.md, \"Who may "
                      "write to it\".\n",
                      config::default_accounts_path(base, config::native_flavour()).string()));
    return {};
}

// The subcommands that need no settings; none when the command is not one of them.
std::optional<Result<void>> answer_without_settings(const cmd::Options& o) {
    if (!o.command) return std::nullopt;
    const cmd::Subcommand& c = *o.command;
    if (std::holds_alternative<cmd::About>(c)) {
        print(about_json() + "\n");
        return Result<void>{};
    }
    if (const auto* t = std::get_if<cmd::HashToken>(&c)) {
        print(crypto::sha256_hex(t->token) + "\n");
        return Result<void>{};
    }
    if (const auto* p = std::get_if<cmd::HashPassword>(&c)) {
        auto phc = crypto::hash_password(p->password);
        if (!phc) return Result<void>(fail(phc.error()));
        print(*phc + "\n");
        return Result<void>{};
    }
    if (const auto* cfg = std::get_if<cmd::Config>(&c)) {
        if (std::holds_alternative<cmd::ConfigPath>(cfg->command)) {
            print(config::default_settings_path().string() + "\n");
            return Result<void>{};
        }
        if (std::holds_alternative<cmd::ConfigProvisioningKey>(cfg->command)) return config_provisioning_key(o);
        if (const auto* init = std::get_if<cmd::ConfigInit>(&cfg->command)) return config_init(o, *init);
    }
    return std::nullopt;
}

Result<void> config_setup_code(const config::EffectiveSettings& s) {
    fs::path path = config::home_folder(s) / "setup-code.txt";
    auto text = platform::read_file(path);
    if (!text) {
        print(fmt::format("No setup code is waiting at {}.  Either the page has its password already, "
                          "or the store is not running with a page.\n",
                          path.string()));
        return {};
    }
    print(std::string(text::trim(*text)) + "\n");
    return {};
}

}  // namespace

std::string about_json() {
    json::Object about;
    about.emplace("data_format", kDataFormat);
    about.emplace("oldest_client", kOldestClient);
    about.emplace("platform", fmt::format("{}-{}", platform_os(), platform_arch()));
    about.emplace("product", "ostrel-store");
    about.emplace("version", kStoreVersion);
    return json::write(json::Value(std::move(about)));
}

config::SettingOverrides overrides_of(const cmd::Options& o) {
    config::SettingOverrides v = o.settings;
    if (!o.command) return v;
    if (const auto* c = std::get_if<cmd::Collect>(&*o.command)) {
        v.keep_all_days = c->keep_all_days;
        v.daily_days = c->daily_days;
        v.weekly_weeks = c->weekly_weeks;
        v.monthly_months = c->monthly_months;
        v.yearly_years = c->yearly_years;
        v.grace_hours = c->grace_hours;
        v.over_percent = c->over;
    } else if (const auto* r = std::get_if<cmd::Report>(&*o.command)) {
        v.report_quiet_after_days = r->quiet_after_days;
    } else if (const auto* s = std::get_if<cmd::Summarize>(&*o.command)) {
        v.summarize_quiet_after_days = s->quiet_after_days;
        v.from = s->from;
        v.outbox = s->outbox;
    }
    return v;
}

Result<void> run_main(const cmd::Options& o) {
    if (auto answered = answer_without_settings(o)) return std::move(*answered);

    std::optional<config::LoadedConfig> file;
    if (!o.no_config) {
        auto loaded = config::load_settings_file(o.config);
        if (!loaded) return tl::unexpected(loaded.error());
        file = std::move(*loaded);
    }
    const config::EffectiveSettings settings = config::resolve_settings(overrides_of(o), file);
    // The file's values were checked as it was read; these are the command line's.
    if (auto limits = config::check_pack_limits(settings.serve.writers, settings.serve.max_pack_mb); !limits)
        return limits;

    if (auto zone = time_words::set_time_zone(settings.time_zone); !zone) {
        return fail(fmt::format("admin.time_zone: {}", zone.error()));
    }
    notify::setup_notifier(settings.notify, settings.mail, settings.serve.name, settings.report_quiet_after_days,
                           settings.serve.root);
    summary::set_letter_schedule({settings.days, settings.summarize_at.hour, settings.summarize_at.minute});
    wording::set_wording_folder(config::home_folder(settings));
    share::set_share_folder(settings.file);
    // The root's share, for every command that reads the root: a failure is said, not fatal,
    // as the command's own error names what it could not reach. (Where the machine mounts the
    // share, as on Linux, there is nothing to sign in to.)
    std::optional<std::string> share_problem;
    if (auto signed_in = share::sign_in_for_path(settings.serve.root); !signed_in) share_problem = signed_in.error();

    if (o.command) {
        const cmd::Subcommand& c = *o.command;
        if (const auto* a = std::get_if<cmd::Accounts>(&c)) {
            if (share_problem) std::cerr << *share_problem << "\n";
            manage::Console console{std::cout, std::cerr, std::cin};
            if (auto done = collect::run_removal_command(settings.serve.accounts, settings.serve.root,
                                                         config::made_roots(settings), a->command, console)) {
                return std::move(*done);
            }
            return manage::run_accounts_command(settings.serve.accounts, settings.serve.root,
                                                config::made_roots(settings), a->command, console);
        }
        if (const auto* cfg = std::get_if<cmd::Config>(&c)) {
            if (std::holds_alternative<cmd::ConfigShow>(cfg->command)) {
                print(config::show_settings_text(settings));
                return {};
            }
            if (std::holds_alternative<cmd::ConfigSetupCode>(cfg->command)) return config_setup_code(settings);
        }
    }

    bool service_run = o.command && std::holds_alternative<cmd::Service>(*o.command) &&
                       std::holds_alternative<cmd::ServiceRun>(std::get<cmd::Service>(*o.command).command);
    // Refused before its log is set up: typed by hand, it would make the service's log folder.
    if (service_run) {
        if (auto by = unattended::check_started_by_service_manager(); !by) return by;
    }
    auto guard = logs::set_up_logging(service_run, settings);
    if (!guard) return tl::unexpected(guard.error());
    if (settings.file) log_target("ostrel_store::main")->info("settings read from {}", settings.file->string());
    if (share_problem) log_target("ostrel_store::main")->warn("{}", *share_problem);

    if (o.command) {
        if (auto done = run_data_command(*o.command, settings)) return std::move(*done);
        if (std::holds_alternative<cmd::Fingerprint>(*o.command)) return print_fingerprint(settings.serve);
        if (const auto* s = std::get_if<cmd::Summarize>(&*o.command)) return run_summarize_command(*s, settings);
        if (const auto* t = std::get_if<cmd::Tasks>(&*o.command)) return run_tasks_command(*t, settings);
        if (const auto* s = std::get_if<cmd::Service>(&*o.command)) {
            auto status = run_service_command(*s, settings);
            if (!status) return tl::unexpected(status.error());
            success_status = *status;
            return {};
        }
        return not_in_this_build(name_of(*o.command));
    }
    auto restart = serve_on_console(settings);
    if (!restart) return tl::unexpected(restart.error());
    if (*restart) {
        print("Stopped at the settings page's request, to be started again with the file's settings.  Start it "
              "again.\n");
        success_status = 3;
    }
    return {};
}

std::string error_report(const Error& e) { return "Error: " + e.display() + "\n"; }

int process_entry(int argc, char** argv) {
    platform::ignore_broken_pipes();
    logs::install_null_logger();
    cmd::Options options = cmd::read_command_line(argc, argv);
    Result<void> outcome = run_main(options);
    std::fflush(stdout);
    if (!outcome) {
        std::string report = error_report(outcome.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return success_status;
}

}  // namespace ostrel
