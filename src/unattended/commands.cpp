// The service commands as the command line and the admin site's elevated runs carry them
// out: what is done in which order, and the note left for the page that started them.

#include "unattended/unattended.h"

namespace ostrel::unattended {

Result<void> write_service_note(const std::optional<fs::path>& note, Result<void> outcome, std::string_view word) {
    if (note) (void)write_text(*note, outcome ? std::string(word) : "failed: " + outcome.error().display());
    return outcome;
}

Result<void> service_install_command(platform::ServiceManager& services, std::ostream& out,
                                     const config::EffectiveSettings& settings, const fs::path& log_folder,
                                     const InstallChoices& choices) {
    const auto& file = settings.file;
    auto done = choices.handover ? install_service(services, out, settings, log_folder, file)
                                 : install_and_start_service(services, out, settings, log_folder, file);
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

}  // namespace ostrel::unattended
