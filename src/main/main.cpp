/*
 * Runs the program from command line to exit status. process_entry parses the options and hands
 * them to run_main, which sends a named command through Dispatch and otherwise serves on the
 * console. Steps prepares the ground: it reads the settings, sets the process-wide values from
 * them and starts the log, and a command asks for as much of that as it needs. Failures travel
 * back as results to process_entry, which prints them and returns 1; success_status carries the
 * status of a run that ended well.
 */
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

// Writes by length, so the text needs no closing null and a % in it is plain text.
void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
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
    // The hash is saved before the key is shown, so a failed write shows no key that the settings
    // file does not know. This function keeps the key itself only in memory and prints it once.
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
    // With init.here the store's folders go under the executable's own folder; otherwise base
    // stays empty. The settings file is not moved by it, as its path is settled above.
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

Result<void> config_setup_code(const config::EffectiveSettings& s) {
    fs::path path = config::setup_code_path(s);
    auto text = platform::read_file(path);
    // Any failure to read the file is told as no code waiting, and the command still ends well.
    if (!text) {
        print(fmt::format("No setup code is waiting at {}.  Either the page has its password already, "
                          "or the store is not running with a page.\n",
                          path.string()));
        return {};
    }
    print(std::string(text::trim(*text)) + "\n");
    return {};
}

// What a command needs before its own work, each taken at most once and always in this
// order: the settings, with the process-wide values set from them; then the log.
class Steps {
public:
    explicit Steps(const cmd::Options& o) : o_(o) {}

    // The settings in effect: the file (unless --no-config) under the command line.
    Result<const config::EffectiveSettings*> settings() {
        // The pointer answered points into settings_ and holds as long as this object does. A
        // failed call leaves settings_ empty, so a later one would start over.
        if (settings_) return &*settings_;
        std::optional<config::LoadedConfig> file;
        if (!o_.no_config) {
            auto loaded = config::load_settings_file(o_.config);
            if (!loaded) return tl::unexpected(loaded.error());
            file = std::move(*loaded);
        }
        config::EffectiveSettings s = config::resolve_settings(overrides_of(o_), file);
        // The file's values were checked as it was read; these are the command line's.
        if (auto limits = config::check_pack_limits(s.serve.writers, s.serve.max_pack_mb); !limits)
            return tl::unexpected(limits.error());

        // The pack limits and the zone are settled first, since both can refuse; only then do the
        // notifier, the letter schedule, the wording and the share get their values.
        if (auto zone = time_words::set_time_zone(s.time_zone); !zone) {
            return fail(fmt::format("admin.time_zone: {}", zone.error()));
        }
        notify::setup_notifier(s.notify, s.mail, s.serve.name, s.report_quiet_after_days, s.serve.root);
        summary::set_letter_schedule({s.days, s.summarize_at.hour, s.summarize_at.minute});
        wording::set_wording_folder(config::home_folder(s));
        share::set_share_folder(s.file);
        // The root's share, for every command that reads the root: a failure is said, not fatal,
        // as the command's own error names what it could not reach. (Where the machine mounts the
        // share, as on Linux, there is nothing to sign in to.)
        if (auto signed_in = share::sign_in_for_path(s.serve.root); !signed_in) share_problem = signed_in.error();
        // Moved last, as the calls above still read s.
        settings_ = std::move(s);
        return &*settings_;
    }

    // The settings, then the log: the service's own for `service run`, else the console.
    Result<const config::EffectiveSettings*> logged(bool service_run = false) {
        auto s = settings();
        if (!s) return s;
        // Refused before its log is set up: typed by hand, it would make the service's log folder.
        if (service_run) {
            if (auto by = unattended::check_started_by_service_manager(); !by) return tl::unexpected(by.error());
        }
        auto guard = logs::set_up_logging(service_run, **s);
        if (!guard) return tl::unexpected(guard.error());
        // The guard lives as long as Steps, which run_main holds for the whole command. Left in
        // the local, it would stop the file's writer as this method returned.
        guard_ = std::move(*guard);
        // Logged here and not in settings(), which runs before there is a log; the share's failure
        // waits in share_problem until then.
        if ((*s)->file) log_target("ostrel_store::main")->info("settings read from {}", (*s)->file->string());
        if (share_problem) log_target("ostrel_store::main")->warn("{}", *share_problem);
        return s;
    }

    // Why the root's share could not be signed in to, once the settings are read.
    std::optional<std::string> share_problem;

private:
    const cmd::Options& o_;
    std::optional<config::EffectiveSettings> settings_;
    std::optional<logs::WriterGuard> guard_;
};

// Each command's own work, with the steps it takes first.
struct Dispatch {
    const cmd::Options& o;
    Steps& steps;

    // This and the next two take no step: they work from the command line alone and so run even
    // where the settings file cannot be read.
    Result<void> operator()(const cmd::About&) {
        print(about_json() + "\n");
        return {};
    }
    Result<void> operator()(const cmd::HashToken& t) {
        print(crypto::sha256_hex(t.token) + "\n");
        return {};
    }
    Result<void> operator()(const cmd::HashPassword& p) {
        auto phc = crypto::hash_password(p.password);
        if (!phc) return fail(phc.error());
        print(*phc + "\n");
        return {};
    }
    Result<void> operator()(const cmd::Accounts& a) {
        auto s = steps.settings();
        if (!s) return tl::unexpected(s.error());
        // This command sets up no log, so the warning that logged() would write goes to standard
        // error here.
        if (steps.share_problem) std::cerr << *steps.share_problem << "\n";
        const config::EffectiveSettings& settings = **s;
        manage::Console console{std::cout, std::cerr, std::cin};
        // The removal commands are tried first. An empty answer passes the command on to the
        // manage module; a result, be it success or error, ends it here.
        if (auto done = collect::run_removal_command(settings.serve.accounts, settings.serve.root,
                                                     config::made_roots(settings), a.command, console)) {
            return std::move(*done);
        }
        return manage::run_accounts_command(settings.serve.accounts, settings.serve.root, config::made_roots(settings),
                                            a.command, console);
    }
    Result<void> operator()(const cmd::Fingerprint&) {
        auto s = steps.logged();
        if (!s) return tl::unexpected(s.error());
        return print_fingerprint((*s)->serve);
    }
    Result<void> operator()(const cmd::Config& c) {
        // The path, the provisioning key and init are answered before settings() is called, so
        // they do not depend on the settings file loading; init is what writes one. Of the rest,
        // the setup code is picked out, and whatever is left shows the settings in effect.
        if (std::holds_alternative<cmd::ConfigPath>(c.command)) {
            print(config::default_settings_path().string() + "\n");
            return {};
        }
        if (std::holds_alternative<cmd::ConfigProvisioningKey>(c.command)) return config_provisioning_key(o);
        if (const auto* init = std::get_if<cmd::ConfigInit>(&c.command)) return config_init(o, *init);
        auto s = steps.settings();
        if (!s) return tl::unexpected(s.error());
        if (std::holds_alternative<cmd::ConfigSetupCode>(c.command)) return config_setup_code(**s);
        print(config::show_settings_text(**s));
        return {};
    }
    Result<void> operator()(const cmd::Service& c) {
        // Only `service run` gets the file log and the check of who started it; the other service
        // commands log to the console.
        auto s = steps.logged(std::holds_alternative<cmd::ServiceRun>(c.command));
        if (!s) return tl::unexpected(s.error());
        auto status = run_service_command(c, **s);
        if (!status) return tl::unexpected(status.error());
        success_status = *status;
        return {};
    }
    Result<void> operator()(const cmd::Tasks& c) {
        auto s = steps.logged();
        if (!s) return tl::unexpected(s.error());
        return run_tasks_command(c, **s);
    }
    Result<void> operator()(const cmd::Summarize& c) {
        auto s = steps.logged();
        if (!s) return tl::unexpected(s.error());
        return run_summarize_command(c, **s);
    }
    // The chores on the data: report, collect, verify.
    template <class DataCommand>
    Result<void> operator()(const DataCommand& c) {
        // An overload for the exact type wins over a template, so this takes just the types
        // without one above. A new command type lands here and does not compile until
        // run_data_command has an overload for it.
        auto s = steps.logged();
        if (!s) return tl::unexpected(s.error());
        return run_data_command(c, **s);
    }
};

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
    // Starts from a copy of the options in o.settings, then lays those of the one command on top.
    // A command without a branch below, such as verify, or no command at all gets the copy as it
    // is.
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
        // Kept apart from report's quiet days: the same member name fills a different setting for
        // each of the two commands.
        v.summarize_quiet_after_days = s->quiet_after_days;
        v.from = s->from;
        v.outbox = s->outbox;
    }
    return v;
}

Result<void> run_main(const cmd::Options& o) {
    // Steps ends with run_main, so a service run's queued log lines are taken care of before
    // process_entry reports the outcome.
    Steps steps(o);
    if (o.command) return std::visit(Dispatch{o, steps}, *o.command);
    auto settings = steps.logged();
    if (!settings) return tl::unexpected(settings.error());
    auto restart = serve_on_console(**settings);
    if (!restart) return tl::unexpected(restart.error());
    // True means that the run ended in order to be started again. Status 3 passes that on to
    // whatever started the process.
    if (*restart) {
        print("Stopped at the settings page's request, to be started again with the file's settings.  Start it "
              "again.\n");
        success_status = 3;
    }
    return {};
}

std::string error_report(const Error& e) { return "Error: " + e.display() + "\n"; }

int process_entry(int argc, char** argv) {
    // Without this, writing to a pipe whose reader has gone would end the process by SIGPIPE
    // instead of returning an error.
    platform::ignore_broken_pipes();
    logs::install_null_logger();
    cmd::Options options = cmd::read_command_line(argc, argv);
    Result<void> outcome = run_main(options);
    // Standard output may be buffered; flushed here, it comes ahead of the error where both go to
    // one place.
    std::fflush(stdout);
    if (!outcome) {
        std::string report = error_report(outcome.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    // This is 0, 3 after a stop for a restart, or the status run_service_command answered.
    return success_status;
}

}  // namespace ostrel
