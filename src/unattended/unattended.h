#pragma once
// The store run unattended: its service (registered, started, stopped, reported, and run
// under the service manager), the two weekly chores on the scheduler, and the small tools
// both lean on. The service manager is handed in (platform::ServiceManager), so that tests
// can use the recording fake; what the operations say goes to the stream they are given.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/effective.h"
#include "platform/programs.h"
#include "platform/services.h"
#include "records/update_request.h"

namespace ostrel::admin {
class ServiceLook;
class ChoreLook;
}

namespace ostrel::unattended {

namespace fs = std::filesystem;

inline constexpr std::string_view kServiceName = "OstrelStore";
inline constexpr std::string_view kDisplayName = "Ostrel Store";
inline constexpr std::string_view kSystemdUnit = "ostrel-store";

// --- the service -------------------------------------------------------------------------

struct ServiceState {
    std::optional<fs::path> program;  // what the registration runs; absent when not installed
    bool systemd = false;
    bool installed = false;
    bool running = false;
    bool program_present = true;
    bool this_copy = true;
    bool is_the_service = false;
    bool may_manage = false;
};

// What the settings page says of running unattended.
struct UnattendedStatus {
    std::vector<std::string> paragraphs;
    std::vector<std::string> commands;  // shell lines, under systemd only
    bool can_install = false;
    bool can_remove = false;
    bool needs_administrator = false;
};

// The service as this process finds it; never fails. `exe` is this program's own path
// (none when it cannot be learned).
[[nodiscard]] ServiceState service_state(platform::ServiceManager& services);
[[nodiscard]] ServiceState service_state(platform::ServiceManager& services, const std::optional<fs::path>& exe);

// Registers the service without starting it, running `program` (none: this one) with
// service_run_arguments, its log in `log_folder` (else <home>/logs). Under systemd it refuses
// a program inside a build tree, makes the service's user when missing and gives it what the
// store writes; a second install brings the unit up to date.
[[nodiscard]] Result<void> install_service(platform::ServiceManager& services, std::ostream& out,
                                           const config::EffectiveSettings& settings,
                                           const std::optional<fs::path>& log_folder,
                                           const std::optional<fs::path>& settings_file,
                                           const std::optional<fs::path>& program = std::nullopt);
// install_service, then starts it (again, when it ran) and says so once the service manager
// says it is running, or fails with what the manager says instead.
[[nodiscard]] Result<void> install_and_start_service(platform::ServiceManager& services, std::ostream& out,
                                                     const config::EffectiveSettings& settings,
                                                     const std::optional<fs::path>& log_folder,
                                                     const std::optional<fs::path>& settings_file,
                                                     const std::optional<fs::path>& program = std::nullopt);
// A service must not run a program that the next build replaces: refused, with the install
// step that gives it a place of its own.
[[nodiscard]] Result<void> check_stable_program(const fs::path& exe, const std::optional<fs::path>& settings_file);
// The build tree `exe` lies in (the folder with CMakeCache.txt), if any.
[[nodiscard]] std::optional<fs::path> build_tree_of(const fs::path& exe);
[[nodiscard]] Result<void> start_service(platform::ServiceManager& services, std::ostream& out);
[[nodiscard]] Result<void> stop_service(platform::ServiceManager& services, std::ostream& out);
[[nodiscard]] Result<void> print_service_status(platform::ServiceManager& services, std::ostream& out);
// Stops the service when it runs, then removes it and its firewall rule.
[[nodiscard]] Result<void> uninstall_service(platform::ServiceManager& services, std::ostream& out);
// Removes the registration from inside the running service, which carries on until stopped.
[[nodiscard]] Result<void> remove_service(platform::ServiceManager& services);

// Asks the state up to `looks` times, `pause` apart, until it reads Stopped.
[[nodiscard]] Result<void> wait_until_stopped(platform::ServiceManager& services, int looks = 120,
                                              std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// What the service manager runs after the program's path.
[[nodiscard]] std::vector<std::string> service_run_arguments(const config::EffectiveSettings& settings,
                                                             const fs::path& log_folder,
                                                             const std::optional<fs::path>& settings_file);
// The arguments of the settings page's elevated install or uninstall.
[[nodiscard]] std::vector<std::string> service_command_args(const fs::path& settings_file, bool install,
                                                            std::optional<std::uint32_t> handover, bool with_tasks,
                                                            const fs::path& note_file);
[[nodiscard]] UnattendedStatus unattended_status_text(const ServiceState& state, const fs::path& exe,
                                                      const std::optional<fs::path>& settings_file);
// The program part of a service's command line.
[[nodiscard]] std::string registered_program_path(std::string_view command_line);

// The settings page's look at the service, through `services`.
[[nodiscard]] std::shared_ptr<const admin::ServiceLook> settings_page_look(
    std::shared_ptr<platform::ServiceManager> services);

// The Maintenance page's look at the weekly chores, through `services`.
[[nodiscard]] std::shared_ptr<const admin::ChoreLook> maintenance_chore_look(
    std::shared_ptr<platform::ServiceManager> services);

// --- running as the service --------------------------------------------------------------

// Whether this process was started by the service manager as the store's service.
[[nodiscard]] bool running_as_service();

// The control codes of the service manager that the handler knows.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// Stop and Shutdown fire the serve run's stop, once however many come, and answer 0;
// Interrogate answers 0; anything else 120 (not implemented).
[[nodiscard]] std::uint32_t service_control_handler(std::uint32_t control);

// A stop to wait for: `begin(fire)` arranges for `fire` to be called once it comes.
using BeginStop = std::function<void(std::function<void()> fire)>;
// The serve run as `service run` prepared it: given its stop, it serves until stopped and
// answers whether a restart was asked.
using PreparedServeRun = std::function<Result<bool>(BeginStop stop)>;
// `service run` typed by hand: refused, with why, unless the service manager started it.
[[nodiscard]] Result<void> check_started_by_service_manager();
// Runs the store as the service. The service manager's own stop (`system_stop`: SIGTERM
// under systemd) goes through the control handler as Stop. Answers the exit status: 0 after
// a stop, 3 to be started again (a failure to the service manager, which starts it again
// 10 s later), 1 after an error, which is logged with its causes.
[[nodiscard]] int run_service(const BeginStop& system_stop, const PreparedServeRun& serve);

// --- the weekly chores -------------------------------------------------------------------

struct WeeklyChore {
    std::string name;  // the scheduled task's name
    std::string unit;  // the systemd unit's base name
    fs::path log;
    std::vector<std::vector<std::string>> steps;  // argument lists, without the program
    std::string kind;
    std::string title;
    std::string day;
    std::string time;
    std::vector<std::pair<std::string, std::string>> notes;  // chore note name, word shown
};

struct ChoreTask {
    std::string name;
    std::string unit;
    std::string description;
    fs::path script;
    std::string text;
    std::string day;
    std::string time;
};

[[nodiscard]] std::vector<WeeklyChore> weekly_chores(const config::EffectiveSettings& settings,
                                                     const std::optional<fs::path>& settings_file);
// The two chores' scripts: `linux_form` writes shell scripts with paths joined by "/",
// otherwise batch scripts.
[[nodiscard]] std::vector<ChoreTask> chore_task_definitions(const config::EffectiveSettings& settings,
                                                            const fs::path& exe, bool linux_form,
                                                            const std::optional<fs::path>& settings_file);
[[nodiscard]] std::string chore_batch_script(std::string_view name, const std::vector<std::string>& comments,
                                             std::string_view log, const std::vector<std::string>& steps);
[[nodiscard]] std::string chore_shell_script(std::string_view name, const std::vector<std::string>& comments,
                                             std::string_view log, const std::vector<std::string>& steps);
// Writes the scripts into <home>/tasks and registers them, replacing earlier ones.
[[nodiscard]] Result<void> install_weekly_chores(platform::ServiceManager& services, std::ostream& out,
                                                 const config::EffectiveSettings& settings,
                                                 const std::optional<fs::path>& settings_file);
// Removes the registrations; never fails on the scheduler, and leaves scripts and logs.
[[nodiscard]] Result<void> remove_weekly_chores(platform::ServiceManager& services, std::ostream& out,
                                                const config::EffectiveSettings& settings,
                                                const std::optional<fs::path>& settings_file);
// Whether the chore of that task name is registered; none when the scheduler cannot be asked.
[[nodiscard]] std::optional<bool> query_scheduled_task(platform::ServiceManager& services, const std::string& name);

// When a chore at `day` ("SUN" .. "SAT") and `time` ("03:00") runs next after `now`, in the
// process's local time; none for a day or time that is not one.
[[nodiscard]] std::optional<std::time_t> next_weekly_run(std::string_view day, std::string_view time, std::time_t now);

// --- the commands ------------------------------------------------------------------------

// What `service install` was asked besides the settings.
struct InstallChoices {
    std::optional<std::uint32_t> handover;  // the process that serves until the service takes over
    bool with_tasks = false;
    std::optional<fs::path> note;  // the file to leave the outcome in
    std::optional<fs::path> program;  // what the service runs; none: this program
    std::chrono::milliseconds handover_wait = std::chrono::seconds(90);
};
// Registers the service, and the chores when asked. With a handover, it registers without
// starting, notes "installed", waits for the handing process to end (going on after
// `handover_wait` either way) and starts the service. The note then says "started", or
// "failed: " with the error and its causes.
[[nodiscard]] Result<void> service_install_command(platform::ServiceManager& services, std::ostream& out,
                                                   const config::EffectiveSettings& settings,
                                                   const fs::path& log_folder, const InstallChoices& choices);
// Stops and removes the service, and the chores' registrations when asked; notes "removed"
// or the failure.
[[nodiscard]] Result<void> service_uninstall_command(platform::ServiceManager& services, std::ostream& out,
                                                     const config::EffectiveSettings& settings, bool with_tasks,
                                                     const std::optional<fs::path>& note);
// What `service update` was asked, and of which program.
struct StoreUpdate {
    fs::path home;
    std::optional<std::string> what;  // a file or a version; none: the newest release
    bool force = false;
    std::optional<fs::path> note;
    Result<fs::path> exe;  // the running program's path, or why it is not known
    std::string own_version;
    // The request file the store wrote for its updater: what to put in place is read from it
    // (in place of `what` and `force`), and the note goes to the home's service-update.txt.
    std::optional<fs::path> request;
    // Where to stage instead of the releases folder's staging folder (a folder of the
    // updater's own, as the store's user owns the releases folder).
    std::optional<fs::path> staging;
};
// The store's request folder in its home: what the updater's path unit watches.
[[nodiscard]] fs::path update_request_file(const fs::path& home);
// The updater as `service install` registers it under systemd.
[[nodiscard]] platform::UpdaterDefinition updater_definition(const config::EffectiveSettings& settings,
                                                             const fs::path& program,
                                                             const std::optional<fs::path>& settings_file);
// Finds and stages the release, asks it its version, refuses one not newer unless forced,
// stops the service, puts the program in place (the running one kept beside it) and starts
// the service again. The note says "updated to {}" (with "; start it again" when no service
// is installed), or "failed: " and the error with its causes joined by ": ".
[[nodiscard]] Result<void> service_update_command(platform::ServiceManager& services, std::ostream& out,
                                                  const StoreUpdate& update);
// Writes the word, or "failed: " and the error, into the note file when one is named;
// a note that cannot be written is passed over. Answers the outcome unchanged.
Result<void> write_service_note(const std::optional<fs::path>& note, Result<void> outcome, std::string_view word);

// --- notes between a program and the store that started it -------------------------------

// The file's text trimmed; none when it cannot be read or is blank.
[[nodiscard]] std::optional<std::string> read_trimmed_text(const fs::path& path);
// Creates or truncates the file and writes the text whole.
[[nodiscard]] Result<void> write_text(const fs::path& path, std::string_view text);

using platform::run_elevated;
using platform::run_program;
using platform::wait_process_gone;

}  // namespace ostrel::unattended
