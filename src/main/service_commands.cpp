/*
 * Carries out the parsed `service` and `tasks` commands by handing each to the unattended module,
 * together with systemd's service manager and the effective settings. Both entry points first make
 * the settings file's path absolute, then choose the branch by the alternative the command's
 * variant holds. Every service branch except `service run` ends as exit status 0 or an error;
 * `service run` passes on the status of the serve run itself. An update is put together here
 * first, from this program's own path, the store's version and, for a request, a staging folder
 * taken from the environment.
 */
#include "main/service_commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/version.h"
#include "main/logging.h"
#include "main/serving.h"
#include "platform/process.h"
#include "platform/services.h"
#include "unattended/unattended.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The settings file as the service manager and the scheduler will name it: they run from
// another folder, where a relative path would name nothing.
config::EffectiveSettings with_absolute_file(config::EffectiveSettings settings) {
    if (settings.file) {
        std::error_code ec;
        fs::path absolute = fs::absolute(*settings.file, ec);
        // A path that cannot be made absolute stays as it was given: this step does not fail the
        // command.
        if (!ec) settings.file = absolute;
    }
    return settings;
}

// Settings given on the command line do not reach a service or a chore that runs from the file.
void print_carried_over_note(const config::EffectiveSettings& settings, std::string_view what) {
    // Without a settings file there is nothing the note could tell the operator to put the
    // settings in.
    if (!settings.file) return;
    auto keys = config::command_line_keys(settings);
    if (keys.empty()) return;
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
    std::cout << "Note: " << what << " will run from " << settings.file->string()
              << ", so these command line settings are not carried over - put them in the file: " << joined << "\n";
}

Result<void> install(platform::ServiceManager& services, const cmd::ServiceInstall& c,
                     const config::EffectiveSettings& settings) {
    print_carried_over_note(settings, "the service");
    unattended::InstallChoices choices;
    choices.handover = c.handover;
    choices.with_tasks = c.with_tasks;
    choices.note = c.note;
    return unattended::service_install_command(services, std::cout, settings, logs::service_log_folder(settings),
                                               choices);
}

}  // namespace

Result<int> run_service_command(const cmd::Service& command, const config::EffectiveSettings& given) {
    const config::EffectiveSettings settings = with_absolute_file(given);
    auto services = platform::systemd_service_manager();
    // Maps a command that has no status of its own onto the exit status: success becomes 0, an
    // error goes on unchanged.
    auto status = [](Result<void> r) -> Result<int> {
        if (!r) return tl::unexpected(std::move(r.error()));
        return 0;
    };
    const auto& c = command.command;
    if (const auto* i = std::get_if<cmd::ServiceInstall>(&c)) return status(install(*services, *i, settings));
    if (const auto* u = std::get_if<cmd::ServiceUninstall>(&c)) {
        return status(unattended::service_uninstall_command(*services, std::cout, settings, u->with_tasks, u->note));
    }
    if (std::holds_alternative<cmd::ServiceStart>(c)) return status(unattended::start_service(*services, std::cout));
    if (std::holds_alternative<cmd::ServiceStop>(c)) return status(unattended::stop_service(*services, std::cout));
    if (std::holds_alternative<cmd::ServiceStatus>(c)) {
        return status(unattended::print_service_status(*services, std::cout));
    }
    if (std::holds_alternative<cmd::ServiceRun>(c)) return serve_as_service(settings);
    // std::get throws for any alternative but the update, so a new one in cmd::Service needs its
    // branch above this line.
    const auto& u = std::get<cmd::ServiceUpdate>(c);
    // Stays a Result and goes into the update whole: not finding the program's path does not end
    // the command here, the error travels on with the update. Both branches below replace this
    // first value.
    Result<fs::path> exe = fail("");
    if (auto found = platform::current_executable()) {
        exe = *found;
    } else {
        exe = tl::unexpected(Error(found.error().message()).context("finding this program's own path"));
    }
    if (u.request && (u.what || u.force || u.note)) {
        return fail("--request takes what to put in place from the request file: name no release, --force or --note "
                    "with it");
    }
    unattended::StoreUpdate update{config::home_folder(settings), u.what, u.force, u.note, std::move(exe),
                                   std::string(kStoreVersion), u.request, std::nullopt};
    // The updater's unit gives it a folder of its own (StateDirectory=) to stage in: as root,
    // never in the releases folder, which the store's user may write.
    if (u.request) {
        const char* own = std::getenv("STATE_DIRECTORY");
        // An unset, an empty and a relative value are all refused; a relative one would depend on
        // the folder the process happens to run in.
        if (own == nullptr || *own != '/')
            return fail("--request is for the updater's unit, which gives it a folder of its own to stage in "
                        "(StateDirectory=); without it, run \"service update\" with the release or version to put "
                        "in place");
        update.staging = fs::path(own);
    }
    return status(unattended::service_update_command(*services, std::cout, update));
}

Result<void> run_tasks_command(const cmd::Tasks& command, const config::EffectiveSettings& given) {
    const config::EffectiveSettings settings = with_absolute_file(given);
    auto services = platform::systemd_service_manager();
    if (std::holds_alternative<cmd::TasksInstall>(command.command)) {
        if (auto exe = platform::current_executable()) {
            // Checked before the note and the install, so a refusal ends the run with no chore set
            // up.
            if (auto stable = unattended::check_stable_program(*exe, settings.file); !stable) return stable;
        }
        print_carried_over_note(settings, "the tasks");
        return unattended::install_weekly_chores(*services, std::cout, settings, settings.file);
    }
    // Only TasksInstall is tested for, so any other alternative of cmd::Tasks comes here and
    // removes the chores.
    return unattended::remove_weekly_chores(*services, std::cout, settings, settings.file);
}

}  // namespace ostrel
