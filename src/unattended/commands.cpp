// The service commands as the command line and the admin site's elevated runs carry them
// out: what is done in which order, and the note left for the page that started them.

#include <fmt/format.h>

#include "records/version.h"
#include "unattended/unattended.h"
#include "upgrade/upgrade.h"

namespace ostrel::unattended {

Result<void> write_service_note(const std::optional<fs::path>& note, Result<void> outcome, std::string_view word) {
    if (note) (void)write_text(*note, outcome ? std::string(word) : "failed: " + outcome.error().display());
    return outcome;
}

Result<void> service_install_command(platform::ServiceManager& services, std::ostream& out,
                                     const config::EffectiveSettings& settings, const fs::path& log_folder,
                                     const InstallChoices& choices) {
    const auto& file = settings.file;
    auto done = choices.handover ? install_service(services, out, settings, log_folder, file, choices.program)
                                 : install_and_start_service(services, out, settings, log_folder, file, choices.program);
    if (done && choices.with_tasks) done = install_weekly_chores(services, out, settings, file);
    if (done && choices.handover) {
        if (choices.note) (void)write_text(*choices.note, "installed");
        // The store that hands over goes on either way: a service that finds the port still
        // taken fails and is started again by the service manager.
        (void)wait_process_gone(*choices.handover, choices.handover_wait);
        done = start_service(services, out);
    }
    return write_service_note(choices.note, std::move(done), "started");
}

Result<void> service_uninstall_command(platform::ServiceManager& services, std::ostream& out,
                                       const config::EffectiveSettings& settings, bool with_tasks,
                                       const std::optional<fs::path>& note) {
    auto done = uninstall_service(services, out);
    if (done && with_tasks) done = remove_weekly_chores(services, out, settings, settings.file);
    return write_service_note(note, std::move(done), "removed");
}

Result<void> service_update_command(platform::ServiceManager& services, std::ostream& out, const StoreUpdate& update) {
    std::string note;
    auto done = [&]() -> Result<void> {
        auto staged = upgrade::find_store_release(update.home, update.what);
        if (!staged) return fail(staged.error());
        auto version = upgrade::ask_release_version(staged->program);
        if (!version) return fail(version.error());
        const std::string& current = update.own_version;
        if (!update.force && !is_newer_version(*version, current)) {
            return fail(fmt::format("{} is {}, and this is {}; --force puts it in place anyway", staged->description,
                                    *version, current));
        }
        if (!update.exe) return tl::unexpected(update.exe.error());
        const fs::path& exe = *update.exe;
        ServiceState state = service_state(services, exe);
        out << fmt::format("Putting {} ({}) in the place of {} ({}).\n", staged->description, *version, exe.string(),
                           current);
        // Under systemd the store runs as its own user, which may neither stop its unit nor
        // replace the program: said before anything changes.
        if (state.installed && state.systemd && !state.may_manage) {
            return fail(
                "stopping the service - only root may stop and start the store's systemd unit and replace its "
                "program, and this runs as another user: run \"sudo ostrel-store service update\" instead");
        }
        if (state.installed && state.running) {
            if (auto stopped = stop_service(services, out); !stopped) return stopped;
        }
        auto kept = upgrade::put_release_in_place(exe, staged->program, current);
        if (!kept) return fail(kept.error());
        out << fmt::format("The program that was running is kept at {}.\n", kept->string());
        if (!state.installed) {
            out << "The store is not installed as a service here: start it again yourself.\n";
            note = fmt::format("updated to {}; start it again", *version);
            return {};
        }
        if (auto started = start_service(services, out); !started) return started;
        note = fmt::format("updated to {}", *version);
        return {};
    }();
    // Put in place (a copy) or refused, the staged program is of no further use.
    (void)upgrade::clear_staging(update.home);
    if (update.note) (void)write_text(*update.note, done ? note : "failed: " + done.error().joined());
    return done;
}

}  // namespace ostrel::unattended
