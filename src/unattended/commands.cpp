// The service commands as the command line and the admin site's elevated runs carry them
// out: what is done in which order, and the note left for the page that started them.

#include <fmt/format.h>

#include "apply/apply.h"
#include "platform/files.h"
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

fs::path update_request_file(const fs::path& home) {
    return home / "update-request" / std::string(kUpdateRequestName);
}

platform::UpdaterDefinition updater_definition(const config::EffectiveSettings& settings, const fs::path& program,
                                               const std::optional<fs::path>& settings_file) {
    platform::UpdaterDefinition u;
    u.program = program;
    u.request = update_request_file(config::home_folder(settings));
    u.arguments = settings_file ? std::vector<std::string>{"--config", settings_file->string()}
                                : config::settings_as_arguments(settings.serve);
    u.arguments.insert(u.arguments.end(), {"service", "update", "--request", u.request.string()});
    return u;
}

namespace {

// What the request asks for, read as the outside input it is to the updater: taken once (the
// file goes at once, so that its path unit does not start the updater again), checked, and
// only then turned into what to stage.
Worded<UpdateRequest> take_request(const fs::path& file) {
    auto folder = platform::link_status(file.parent_path());
    if (!folder || folder->kind != platform::FileKind::folder)
        return tl::unexpected(fmt::format("{} is not a folder", file.parent_path().string()));
    auto text = platform::read_plain_file(file, kUpdateRequestMost);
    if (!text && text.error() == std::errc::no_such_file_or_directory)
        return tl::unexpected(fmt::format("there is no request in {}", file.string()));
    (void)platform::remove_name(file);
    if (!text) return tl::unexpected(fmt::format("reading {}: {}", file.string(), text.error().message()));
    auto request = read_update_request(*text);
    if (!request) return tl::unexpected(fmt::format("{}: {}", file.string(), request.error()));
    return request;
}

// The updater's note, which the store reads: a new file under a name of this run's own,
// renamed over the note, so that nothing already at either name is written through.
void write_note_as_new_file(const fs::path& note, const std::string& text) {
    const fs::path temp = platform::unique_temp_path(note, ".part");
    if (!platform::create_new_file(temp, text, true, 0644)) return;
    if (!platform::rename_over(temp, note)) (void)platform::remove_name(temp);
}

}  // namespace

Result<void> service_update_command(platform::ServiceManager& services, std::ostream& out, const StoreUpdate& given) {
    StoreUpdate update = given;
    // Started with nothing asked (by hand, or again after its request went): the note of the
    // last update the store asked for stands.
    if (update.request) {
        if (auto there = platform::link_status(*update.request); there && there->kind == platform::FileKind::none)
            return fail(fmt::format("there is no request in {}", update.request->string()));
    }
    std::optional<UpdateRequest> asked;
    // The note goes where the store reads it: its home, which follows its root through a move.
    if (update.request) update.note = apply::update_note_path(update.home);
    std::string note;
    auto done = [&]() -> Result<void> {
        Worded<upgrade::StagedProgram> staged = tl::unexpected(std::string());
        if (update.request) {
            auto request = take_request(*update.request);
            if (!request) return fail(request.error());
            if (!request->release.empty()) {
                staged = upgrade::find_store_release_file(update.home, request->release, update.staging);
            } else {
                // Only a copy this updater finds beside its own program, never a path from the request.
                if (!update.exe) return tl::unexpected(update.exe.error());
                auto copy = upgrade::find_earlier_copy(upgrade::earlier_store_copies(*update.exe, update.own_version),
                                                       request->back_to);
                if (!copy) {
                    return fail(fmt::format("there is no store {} kept beside {} to go back to", request->back_to,
                                            update.exe->string()));
                }
                update.force = true;
                staged = upgrade::stage_store_program(copy->path, update.home,
                                                      fmt::format("the file {}", copy->path.string()),
                                                      upgrade::kInflateLimit, update.staging);
            }
        } else {
            staged = upgrade::find_store_release(update.home, update.what, update.staging);
        }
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
    (void)upgrade::clear_staging(update.home, update.staging);
    const std::string said = done ? note : "failed: " + done.error().joined();
    if (update.request) {
        write_note_as_new_file(*update.note, said);
    } else if (update.note) {
        (void)write_text(*update.note, said);
    }
    return done;
}

}  // namespace ostrel::unattended
