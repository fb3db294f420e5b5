// The store's service: registration, control, the state the rest of the store reads, and
// the settings page's words on it.

#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/owner.h"
#include "platform/process.h"
#include "text/unicode.h"
#include "unattended/internal.h"
#include "unattended/unattended.h"

namespace ostrel::unattended {

namespace {

// Worded as the step that failed, like the contexts added to errors elsewhere in this file.
constexpr std::string_view kNeedsAdministrator =
    "opening the service manager - this needs an administrator's command prompt";
constexpr std::string_view kNotInstalled = "opening the service - is it installed?";

// Only asks whether a registration exists and keeps nothing open. Start, stop, status and removal
// call it first, so that a missing service is reported in the same words by all of them.
Result<void> open_store_service(platform::ServiceManager& services) {
    if (!services.registration()) return fail(std::string(kNotInstalled));
    return {};
}

// Called before the first change, so that a run without the rights leaves everything as it was.
// Under systemd the error gains a cause that points to sudo.
Result<void> may_manage(platform::ServiceManager& services) {
    if (services.may_manage()) return {};
    Error e{std::string(kNeedsAdministrator)};
    if (services.systemd()) e.caused_by("only root may install or remove a systemd unit: run it with sudo");
    return tl::unexpected(std::move(e));
}

// Compares two paths by their canonical forms, else by their texts without regard to the
// case of ASCII letters.
bool same_program(const fs::path& a, const fs::path& b) {
    // The error codes keep canonical from throwing when a file is gone. If either path fails, both
    // are compared as text, since a canonical path and a raw one could differ for the same file.
    std::error_code ea, eb;
    fs::path ca = fs::canonical(a, ea);
    fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb) return ca == cb;
    std::string ta = a.string(), tb = b.string();
    // Lowering ASCII letters keeps the length, so texts of different length can be told apart
    // without lowering them.
    return ta.size() == tb.size() && text::ascii_lower(ta) == text::ascii_lower(tb);
}

// Without an explicit folder this is "logs" under the home folder, the same place the weekly
// chores log to.
fs::path log_folder_of(const config::EffectiveSettings& settings, const std::optional<fs::path>& log_folder) {
    return log_folder ? *log_folder : config::home_folder(settings) / "logs";
}

// The states count from 1, so 1 is "Stopped" and 4 is "Running". A value outside 1 to 7 also reads
// "Stopped", and the order of the names must follow the enum.
const char* state_name(platform::RunState s) {
    constexpr const char* names[] = {"Stopped",         "StartPending", "StopPending", "Running",
                                     "ContinuePending", "PausePending", "Paused"};
    auto i = static_cast<int>(s) - 1;
    return i >= 0 && i < 7 ? names[i] : "Stopped";
}

// Builds a line for a person to paste into a shell. The words must start with their own space, as
// in " service install", because none is added.
std::string quoted_command(const fs::path& exe, const std::optional<fs::path>& settings_file, std::string_view words) {
    std::string line = "sudo \"" + exe.string() + "\"";
    if (settings_file) line += " --config \"" + settings_file->string() + "\"";
    return line + std::string(words);
}

}  // namespace

Result<fs::path> this_program() {
    auto exe = platform::current_executable();
    if (!exe) return tl::unexpected(Error(exe.error().message()).context("finding this program's own path"));
    return *exe;
}

// Only a folder made by this call changes hands. One that was already there keeps its owner,
// whoever that is.
Result<void> make_folder_for_service(const fs::path& folder, const config::EffectiveSettings& settings,
                                     bool systemd) {
    // Has to be asked before the folder is made, as afterwards the answer would be yes every time.
    // A failed look counts as "not there".
    const bool was_there = platform::exists(folder).value_or(false);
    if (auto made = platform::make_folders(folder); !made) {
        return tl::unexpected(Error(made.error().message()).context("making " + folder.string()));
    }
    // Made by root for a service that runs as its own user, which must be able to write in it.
    if (!was_there && systemd && platform::may_manage_services() && !settings.service_user.empty()) {
        if (auto given = platform::give_to_user(folder, settings.service_user); !given) {
            return tl::unexpected(Error(given.error()).context("giving " + folder.string() + " to " +
                                                               settings.service_user));
        }
    }
    return {};
}

// If this program's path cannot be found the state is still read, and only this_copy stays unset.
ServiceState service_state(platform::ServiceManager& services) {
    auto exe = platform::current_executable();
    return service_state(services, exe ? std::optional<fs::path>(*exe) : std::nullopt);
}

// Fills the state step by step and returns as soon as the next part cannot be known, so later
// fields keep their defaults: without a registration, neither running nor program is looked up.
ServiceState service_state(platform::ServiceManager& services, const std::optional<fs::path>& exe) {
    ServiceState s;
    s.systemd = services.systemd();
    s.may_manage = services.may_manage();
    s.is_the_service = running_as_service();
    auto reg = services.registration();
    if (!reg) return s;
    s.installed = true;
    auto state = services.run_state();
    // Everything but stopped counts as running, so a service still starting, stopping or paused
    // does too. A failed query counts as not running.
    s.running = state && *state != platform::RunState::stopped;
    if (!reg->program) return s;
    s.program = reg->program;
    s.program_present = platform::exists(*reg->program).value_or(false);
    s.this_copy = exe && same_program(*reg->program, *exe);
    return s;
}

// Whoever starts the registered service gets these arguments, ending in "service run". With a
// settings file only its path is passed and the log folder argument is not used. Without one, each
// setting and the log folder are written out.
std::vector<std::string> service_run_arguments(const config::EffectiveSettings& settings, const fs::path& log_folder,
                                               const std::optional<fs::path>& settings_file) {
    std::vector<std::string> a;
    if (settings_file) {
        a = {"--config", settings_file->string()};
    } else {
        a = config::settings_as_arguments(settings.serve);
        a.insert(a.end(), {"--log-dir", log_folder.string()});
    }
    a.insert(a.end(), {"service", "run"});
    return a;
}

// The arguments for running this program again to install or remove. Install with handover 4321
// and tasks gives "--config F service install --handover 4321 --with-tasks --note N", where the
// new run waits for process 4321 to go before it starts the service.
std::vector<std::string> service_command_args(const fs::path& settings_file, bool install,
                                              std::optional<std::uint32_t> handover, bool with_tasks,
                                              const fs::path& note_file) {
    std::vector<std::string> a = {"--config", settings_file.string(), "service", install ? "install" : "uninstall"};
    if (handover) a.insert(a.end(), {"--handover", std::to_string(*handover)});
    if (with_tasks) a.emplace_back("--with-tasks");
    a.insert(a.end(), {"--note", note_file.string()});
    return a;
}

// Registers the service but does not start it. The settings, program and rights are checked first,
// and only then are users, folders, units or firewall rules touched. Later steps are not undone
// when one fails.
Result<void> install_service(platform::ServiceManager& services, std::ostream& out,
                             const config::EffectiveSettings& settings, const std::optional<fs::path>& log_folder,
                             const std::optional<fs::path>& settings_file, const std::optional<fs::path>& program) {
    if (auto tls = config::check_tls_settings(settings.serve); !tls) return tls;
    Result<fs::path> exe = program ? Result<fs::path>(*program) : this_program();
    if (!exe) return tl::unexpected(exe.error());
    const fs::path logs = log_folder_of(settings, log_folder);
    if (services.systemd()) {
        if (auto stable = check_stable_program(*exe, settings_file); !stable) return stable;
    }
    // The last check before changes begin: below this, hand_to_service_user may already create a
    // user.
    if (auto m = may_manage(services); !m) return m;

    platform::ServiceDefinition def;
    def.program = *exe;
    def.arguments = service_run_arguments(settings, logs, settings_file);
    def.description = fmt::format("The store Ostrel clients send their backups to.  Keeps {} and listens on {}.",
                                  settings.serve.root.string(), settings.serve.listen.text());
    if (services.systemd()) {
        // systemd shows it after "Started " and ends it with its own full stop; it names the
        // store, not its folders and port, which a move or a new setting changes.
        def.description = "Ostrel Store, the store Ostrel clients send their backups to";
        def.updater = updater_definition(settings, *exe, settings_file);
        def.user = settings.service_user;
        // Must run before the registration, because its answer, what the units may write, becomes
        // part of the definition.
        auto confinement = hand_to_service_user(services, out, settings, settings_file, logs);
        if (!confinement) return tl::unexpected(confinement.error());
        def.confinement = std::move(*confinement);
    }
    // Under systemd a second install brings the unit up to date; Windows' service manager
    // keeps one registration, removed first.
    const bool update = services.systemd() && services.registration().has_value();
    // A unit that exists is replaced only under systemd. Elsewhere create is called even if a
    // registration exists, which is why its error suggests uninstalling first.
    auto made = update ? services.replace(def) : services.create(def);
    if (!made) {
        if (update) return tl::unexpected(std::move(made.error()).context("bringing the service's unit up to date"));
        return tl::unexpected(std::move(made.error())
                                  .context("creating the service - is it already installed?  \"service uninstall\" first"));
    }
    // Under systemd the log folder was already passed to hand_to_service_user.
    if (!services.systemd()) {
        if (auto made_logs = platform::make_folders(logs); !made_logs) {
            return tl::unexpected(Error(made_logs.error().message()).context("making " + logs.string()));
        }
    }
    // A store listening on loopback only cannot be reached from other machines, so it needs no
    // rule. The old rule is removed by name first, so that installing again with another port does
    // not leave both ports open.
    if (!settings.serve.listen.is_loopback()) {
        const std::string rule(kDisplayName);
        services.remove_firewall_rule(rule);
        if (auto added = services.add_firewall_rule(rule, settings.serve.listen.port, *exe); !added) {
            return tl::unexpected(std::move(added.error()).context("adding the firewall rule"));
        }
    }
    return {};
}

Result<void> install_and_start_service(platform::ServiceManager& services, std::ostream& out,
                                       const config::EffectiveSettings& settings,
                                       const std::optional<fs::path>& log_folder,
                                       const std::optional<fs::path>& settings_file,
                                       const std::optional<fs::path>& program) {
    // Noted before the install replaces the unit. A store already running must be restarted to run
    // under the new definition, since starting an active unit does nothing.
    bool was_running = false;
    if (services.systemd() && services.registration()) {
        auto state = services.run_state();
        was_running = state && *state != platform::RunState::stopped;
    }
    if (auto installed = install_service(services, out, settings, log_folder, settings_file, program); !installed) {
        return installed;
    }
    if (auto started = was_running ? services.restart() : services.start(); !started) {
        return tl::unexpected(std::move(started.error()).context("starting the service"));
    }
    if (services.systemd()) {
        // The unit tells systemd once it serves; a store that failed on its way up is said as
        // systemd says it, not as running.
        auto state = services.run_state();
        // Stricter than service_state: a unit still starting counts as a failure here, as only
        // "running" means that the store serves.
        if (!state || *state != platform::RunState::running) {
            return fail(fmt::format("{} did not start: systemd says it is {}.  \"journalctl -u {}\" says why.",
                                    platform::kStoreUnit, services.state_words(), kSystemdUnit));
        }
    }
    const fs::path logs = log_folder_of(settings, log_folder);
    out << fmt::format("{} is installed and running, starts with {}, and logs to {}.\n", kDisplayName,
                       services.systemd() ? "the machine" : "Windows", logs.string());
    // Printed only when the settings have an admin part. The command shown names the program that
    // was installed, or else this one, so it can be pasted as it stands.
    if (services.systemd() && settings.admin) {
        std::string config_words;
        if (settings_file) config_words = " --config \"" + settings_file->string() + "\"";
        out << fmt::format(
            "Its settings page is at http://{} (from another machine, through an SSH tunnel).  Until it has a "
            "password it asks for the setup code, which \"sudo {}{} config setup-code\" shows.\n",
            settings.admin->listen.text(), program ? program->string() : this_program().value_or("ostrel-store").string(),
            config_words);
    }
    return {};
}

Result<void> start_service(platform::ServiceManager& services, std::ostream& out) {
    if (auto open = open_store_service(services); !open) return open;
    if (auto started = services.start(); !started) {
        return tl::unexpected(std::move(started.error()).context("starting the service"));
    }
    out << kDisplayName << " started.\n";
    return {};
}

// Looks first and sleeps after, so a service already stopped returns without delay. The message
// says a minute whatever the arguments are, so looks times pause should come to that, as 120 looks
// 500 ms apart do. A failed query ends the wait at once.
Result<void> wait_until_stopped(platform::ServiceManager& services, int looks, std::chrono::milliseconds pause) {
    for (int i = 0; i < looks; ++i) {
        auto state = services.run_state();
        if (!state) return tl::unexpected(state.error());
        if (*state == platform::RunState::stopped) return {};
        std::this_thread::sleep_for(pause);
    }
    return fail("the service did not stop within a minute");
}

Result<void> stop_service(platform::ServiceManager& services, std::ostream& out) {
    if (auto open = open_store_service(services); !open) return open;
    // This only asks for the stop. Whether it worked is judged by the wait that follows, and a
    // service that was already stopped passes at the first look.
    services.send_stop();
    if (auto stopped = wait_until_stopped(services); !stopped) return stopped;
    out << kDisplayName << " stopped.\n";
    return {};
}

// A service that is not installed is an error here, not a status line.
Result<void> print_service_status(platform::ServiceManager& services, std::ostream& out) {
    if (auto open = open_store_service(services); !open) return open;
    auto state = services.run_state();
    if (!state) return tl::unexpected(state.error());
    out << kDisplayName << ": " << state_name(*state) << "\n";
    return {};
}

// Stops the service before removing it, so that no store is left running without a registration to
// control it by. If it does not stop in time, the registration stays.
Result<void> uninstall_service(platform::ServiceManager& services, std::ostream& out) {
    if (auto m = may_manage(services); !m) return m;
    if (auto open = open_store_service(services); !open) return open;
    auto state = services.run_state();
    if (!state) return tl::unexpected(state.error());
    // Covers the pending and paused states too, not just running.
    if (*state != platform::RunState::stopped) {
        services.send_stop();
        if (auto stopped = wait_until_stopped(services); !stopped) return stopped;
    }
    if (auto removed = services.remove(); !removed) return removed;
    // Comes after the removal, so that a service which could not be removed keeps the rule it
    // needs to be reached.
    services.remove_firewall_rule(std::string(kDisplayName));
    out << kDisplayName << " is removed.\n";
    return {};
}

// The bare removal: unlike uninstall_service it neither checks rights, nor stops a running
// service, nor prints anything, so the caller must see to those.
Result<void> remove_service(platform::ServiceManager& services) {
    if (auto open = open_store_service(services); !open) return open;
    if (auto removed = services.remove(); !removed) {
        return tl::unexpected(std::move(removed.error()).context("removing the service's registration"));
    }
    services.remove_firewall_rule(std::string(kDisplayName));
    return {};
}

std::string registered_program_path(std::string_view command_line) {
    std::string_view t = text::trim(command_line);
    if (t.starts_with('"')) {
        t.remove_prefix(1);
        // Without a closing quote find gives npos, and the rest of the line is taken.
        return std::string(t.substr(0, t.find('"')));
    }
    // Handles an unquoted path with spaces: "C:\My Store\store.exe service run" is cut after
    // ".exe", where cutting at the first space would leave "C:\My". The position found in the
    // lowered copy fits the original because both have the same length.
    if (auto at = text::ascii_lower(t).find(".exe"); at != std::string::npos) return std::string(t.substr(0, at + 4));
    return std::string(t.substr(0, t.find(' ')));
}

// Turns a state into words and permissions for the settings page and changes nothing. Under
// systemd the page offers commands to copy and the can_install and can_remove flags stay at their
// defaults; on Windows those flags say what the page may offer.
UnattendedStatus unattended_status_text(const ServiceState& state, const fs::path& exe,
                                        const std::optional<fs::path>& settings_file) {
    UnattendedStatus u;
    if (state.systemd) {
        u.paragraphs.emplace_back(
            !state.installed ? "The store is not installed as a systemd service, so it runs only for as long as "
                               "whoever started it leaves it running."
            : state.running  ? "ostrel-store.service is installed and running, and starts with the machine."
                             : "ostrel-store.service is installed but not running.");
        u.paragraphs.emplace_back(
            "Installing or removing a unit needs root, which a store running as its own user deliberately does not "
            "have, so it is done from a shell:");
        // A program in a build tree is replaced by the next build: the service runs an
        // installed copy instead, put in place first.
        const std::optional<fs::path> tree = state.installed ? std::nullopt : build_tree_of(exe);
        // The build tree is looked for only when installing, so the uninstall commands name the
        // copy that is running now.
        const fs::path run = tree ? fs::path("/usr/local/bin/ostrel-store") : exe;
        if (tree) {
            u.paragraphs.push_back(fmt::format(
                "This copy runs from the build tree {}, which every build replaces, so a service must not run it: "
                "put the program in its place first, as /usr/local/bin/ostrel-store, and install the service from "
                "there.",
                tree->string()));
            // Goes in ahead of the install commands, since the program they name has to be in
            // place before they can run.
            u.commands.push_back("sudo cmake --install \"" + tree->string() + "\"");
        }
        // Service and weekly tasks go the same way: both are offered for removal once the service
        // is installed, and for installation before.
        u.commands.push_back(quoted_command(run, settings_file, state.installed ? " service uninstall" : " service install"));
        u.commands.push_back(quoted_command(run, settings_file, state.installed ? " tasks uninstall" : " tasks install"));
        return u;
    }
    if (!state.installed) {
        u.paragraphs.emplace_back(
            "The store is not installed as a Windows service, so it runs only while the window it was started from "
            "stays open, and does not come back after a restart.");
        // An install started from the page passes the settings file on its command line (see
        // service_command_args), so without one it cannot be offered.
        if (settings_file) {
            u.can_install = true;
            u.needs_administrator = !state.may_manage;
        } else {
            u.paragraphs.emplace_back(
                "Installing it from here needs a settings file for the service to run from: \"ostrel-store config "
                "init\" writes one.");
        }
        return u;
    }
    u.can_remove = true;
    // Returns before needs_administrator is worked out, so that field keeps its default when the
    // service itself serves the page.
    if (state.is_the_service) {
        u.paragraphs.push_back(fmt::format("This store is running as the Windows service {}: it starts with Windows, "
                                           "whether or not anybody is signed in, and is brought back if it stops.",
                                           kDisplayName));
        return u;
    }
    u.needs_administrator = !state.may_manage;
    u.paragraphs.push_back(fmt::format("The Windows service {} is installed and {}, and runs {}.", kDisplayName,
                                       state.running ? "running" : "stopped",
                                       state.program ? state.program->string() : "a program Windows would not name"));
    // Presence is tested along with this_copy, because same_program falls back to comparing text
    // and can call two paths equal when the file is gone.
    if (state.program_present && state.this_copy) {
        u.paragraphs.emplace_back("This page is being served by a copy started by hand, not by the service.");
    } else if (state.program_present) {
        u.paragraphs.emplace_back(
            "That is a different copy from the one serving this page.  Remove the service before installing it from "
            "this one.");
    } else {
        u.paragraphs.emplace_back(
            "That file is not there, so the service cannot start: a copy of the store was deleted or moved without "
            "removing its service first.  Windows says so only in its event log, at every boot.  Remove the service, "
            "then install it again from the copy that is staying.");
    }
    return u;
}

}  // namespace ostrel::unattended
