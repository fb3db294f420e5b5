#pragma once
// The operating system's service manager and scheduler, as the store's service and its
// weekly chores need them. Windows has its service manager, schtasks and netsh; here systemd
// stands in: the service is the unit ostrel-store.service, each chore a {unit}.service run by
// a {unit}.timer, and there is no firewall rule of the store's own. Tests use the recording
// fake (services_fake.h) or the systemd form pointed at a folder and a systemctl of their own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::platform {

namespace fs = std::filesystem;

// The service's run states, numbered as Windows numbers them.
enum class RunState { stopped = 1, start_pending, stop_pending, running, continue_pending, pause_pending, paused };

// What a unit may write, when the system is made read-only to it: the store's own folders,
// and whether /home stays hidden (it cannot while one of those folders lies under it).
struct Confinement {
    std::vector<fs::path> writable;
    bool protect_home = true;
    bool private_tmp = true;  // not while one of them lies in /tmp or /var/tmp
};

// Under systemd, the store's updater: a unit of root's that runs `program` with `arguments`
// once the store, which may not replace its own program nor stop its own unit, writes its
// request file `request` (a ".path" unit watches for it).
struct UpdaterDefinition {
    fs::path program;
    std::vector<std::string> arguments;
    fs::path request;
};

// The store's service as it is to be registered.
struct ServiceDefinition {
    fs::path program;
    std::vector<std::string> arguments;
    std::string description;
    // The account it runs as; empty: the manager's own (LocalSystem on Windows, root here).
    std::string user;
    Confinement confinement;
    // Its updater, where the service manager runs one for it.
    std::optional<UpdaterDefinition> updater;
};

// A weekly chore: a script run at a day ("SUN" .. "SAT") and a time ("03:00").
struct ChoreDefinition {
    std::string name;  // the scheduled task's name
    std::string unit;  // the systemd unit's base name
    std::string description;
    fs::path script;
    std::string day;
    std::string time;
    std::string user;  // the account it runs as; empty: the manager's own
    Confinement confinement;
};

// The registration found: `program` is absent when the manager would not say what it runs.
struct Registration {
    std::optional<fs::path> program;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Whether the service is a systemd unit.
    [[nodiscard]] virtual bool systemd() const = 0;
    // Whether this process may register and remove services and timers.
    [[nodiscard]] virtual bool may_manage() = 0;

    // The store's service: none when it is not registered.
    [[nodiscard]] virtual std::optional<Registration> registration() = 0;
    // Its run state; an error when it cannot be asked.
    [[nodiscard]] virtual Result<RunState> run_state() = 0;
    // Registers it to start with the machine; fails when it is registered already.
    [[nodiscard]] virtual Result<void> create(const ServiceDefinition& service) = 0;
    // Brings a registration up to date (under systemd: the unit written again and reloaded).
    [[nodiscard]] virtual Result<void> replace(const ServiceDefinition& service) = 0;
    [[nodiscard]] virtual Result<void> start() = 0;
    // Stops it when it runs and starts it again, so that a replaced registration takes effect.
    [[nodiscard]] virtual Result<void> restart() = 0;
    // The state in the manager's own words, for a message when it is not what was expected.
    [[nodiscard]] virtual std::string state_words() = 0;
    // Asks it to stop, without waiting; the answer does not matter (a stopped one refuses).
    virtual void send_stop() = 0;
    // Removes the registration, and the updater's with it.
    [[nodiscard]] virtual Result<void> remove() = 0;
    // The file whose writing asks the updater to update the store; none when no updater is
    // registered, and the store updates itself.
    [[nodiscard]] virtual std::optional<fs::path> update_request_file() = 0;

    // Lets the program through the firewall on a TCP port, replacing an earlier rule.
    [[nodiscard]] virtual Result<void> add_firewall_rule(const std::string& name, unsigned port,
                                                         const fs::path& program) = 0;
    // Removes the rule; a rule that is not there is no failure.
    virtual void remove_firewall_rule(const std::string& name) = 0;

    // The account a service runs as: made when missing (a system account with no login and
    // its home at `home`); answers whether it was made. The error names what to run instead.
    [[nodiscard]] virtual Result<bool> ensure_user(const std::string& user, const fs::path& home) = 0;
    // Makes `user` (and its group) the owner of `path`, and with `whole_tree` of everything
    // under it, symbolic links themselves rather than what they point at.
    [[nodiscard]] virtual Result<void> give_to_user(const fs::path& path, const std::string& user, bool whole_tree) = 0;

    // Registers a weekly chore, replacing one of the same name.
    [[nodiscard]] virtual Result<void> register_chore(const ChoreDefinition& chore) = 0;
    // Removes a chore's registration; one that is not there is no failure.
    virtual void remove_chore(const ChoreDefinition& chore) = 0;
    // Whether the chore is registered (its timer enabled); none when that cannot be asked.
    [[nodiscard]] virtual std::optional<bool> chore_registered(const ChoreDefinition& chore) = 0;
};

// The system's own: systemd, with its units in `unit_folder` (/etc/systemd/system) and
// driven by the program `systemctl`.
[[nodiscard]] std::unique_ptr<ServiceManager> systemd_service_manager(fs::path unit_folder = "/etc/systemd/system",
                                                                      std::string systemctl = "systemctl");

// The store's systemd unit name, and its updater's.
inline constexpr std::string_view kStoreUnit = "ostrel-store.service";
inline constexpr std::string_view kUpdaterUnit = "ostrel-store-update.service";
inline constexpr std::string_view kUpdaterPathUnit = "ostrel-store-update.path";

// The unit files as the systemd form writes them. Values are quoted as systemd reads them:
// "%" is written "%%", "$" "$$", and a path stands in double quotes with "\" and "\""
// escaped; a value holding a line break is refused, as no unit could carry it.
[[nodiscard]] Result<std::string> store_unit_text(const ServiceDefinition& service);
[[nodiscard]] Result<std::string> updater_unit_text(const UpdaterDefinition& updater);
[[nodiscard]] Result<std::string> updater_path_unit_text(const UpdaterDefinition& updater);
// The request file a path unit's text watches for; none when it names none.
[[nodiscard]] std::optional<fs::path> watched_request_file(std::string_view path_unit_text);
[[nodiscard]] Result<std::string> chore_service_unit_text(const ChoreDefinition& chore);
[[nodiscard]] Result<std::string> chore_timer_unit_text(const ChoreDefinition& chore);

}  // namespace ostrel::platform
