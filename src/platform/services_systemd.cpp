// The service manager under systemd: unit files written into one folder, systemctl told
// about them. The store's unit stops only its own process (KillMode=process), so that a
// program the service started to replace it outlives the stop it asks for.

#include <array>
#include <string_view>

#include <map>

#include <pwd.h>

#include "platform/files.h"
#include "platform/owner.h"
#include "platform/programs.h"
#include "platform/services.h"

namespace ostrel::platform {

namespace {

// A value with systemd's specifiers written literally.
Result<std::string> unit_value(std::string_view what, std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\n' || c == '\r') {
            return fail(std::string(what) + " holds a line break, which a systemd unit cannot carry: " +
                        std::string(value));
        }
        out += c;
        if (c == '%') out += c;
    }
    return out;
}

// One word of a command line, in double quotes as systemd reads them: its variables, which
// only a command line expands, written literally too.
Result<std::string> unit_word(std::string_view what, std::string_view word) {
    auto literal = unit_value(what, word);
    if (!literal) return literal;
    std::string out = "\"";
    for (char c : *literal) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
        if (c == '$') out += c;
    }
    return out + "\"";
}

Result<std::string> command_line(const fs::path& program, const std::vector<std::string>& arguments) {
    auto exec = unit_word("the program's path", program.string());
    if (!exec) return exec;
    std::string line = *exec;
    for (const auto& a : arguments) {
        auto w = unit_word("an argument", a);
        if (!w) return w;
        line += " " + *w;
    }
    return line;
}

std::string head(std::string_view written_by, std::string_view removed_by) {
    return "# Written by \"ostrel-store " + std::string(written_by) + "\"; \"ostrel-store " + std::string(removed_by) +
           "\" removes it.\n";
}

Result<std::string> user_line(const std::string& user) {
    if (user.empty()) return std::string();
    auto v = unit_value("the service's user", user);
    if (!v) return v;
    return "User=" + *v + "\n";
}

// What a unit of the store may do: nothing it does not need. The system is read-only but for
// the store's own folders; no privilege can be gained, no kernel knob, module, log or clock
// touched; sockets are IP and local ones only; memory is never writable and executable at
// once. The system calls are those of a service, less the privileged ones and resource
// changes; a call outside them fails with EPERM rather than killing the store.
//
// Kept open, and why:
// - the network (IPAddressDeny, PrivateNetwork): computers back up to it from anywhere;
// - -/mnt, -/media and -/srv are writable where they exist: a move of the data goes to a disk
//   mounted there, and the store cannot rewrite its own unit first;
// - PrivateUsers: the files the store keeps (settings, credentials) are checked against their
//   real owners, which a user namespace would show as nobody.
Result<std::string> confinement_lines(const Confinement& c) {
    std::string out =
        "UMask=0077\n"
        "NoNewPrivileges=yes\n"
        "ProtectSystem=strict\n";
    for (const auto& p : c.writable) {
        std::string optional = p.string();
        optional.insert(optional.begin(), '-');  // a folder not there (a disk away) is passed over
        auto w = unit_word("a folder of the store", optional);
        if (!w) return w;
        out += "ReadWritePaths=" + *w + "\n";
    }
    out += "ReadWritePaths=-/mnt -/media -/srv\n";
    if (c.protect_home) out += "ProtectHome=yes\n";
    if (c.private_tmp) out += "PrivateTmp=yes\n";
    out +=
        "PrivateDevices=yes\n"
        "DevicePolicy=closed\n"
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\n"
        "ProtectClock=yes\n"
        "ProtectHostname=yes\n"
        "ProtectProc=invisible\n"
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
        "RestrictNamespaces=yes\n"
        "RestrictRealtime=yes\n"
        "RestrictSUIDSGID=yes\n"
        "LockPersonality=yes\n"
        "MemoryDenyWriteExecute=yes\n"
        "RemoveIPC=yes\n"
        "CapabilityBoundingSet=\n"
        "AmbientCapabilities=\n"
        "SystemCallArchitectures=native\n"
        "SystemCallFilter=@system-service\n"
        "SystemCallFilter=~@privileged @resources\n"
        "SystemCallErrorNumber=EPERM\n";
    return out;
}

// systemd's day names for the scheduler's day codes.
std::optional<std::string_view> calendar_day(std::string_view code) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 7> days = {{{"SUN", "Sun"},
                                                                                  {"MON", "Mon"},
                                                                                  {"TUE", "Tue"},
                                                                                  {"WED", "Wed"},
                                                                                  {"THU", "Thu"},
                                                                                  {"FRI", "Fri"},
                                                                                  {"SAT", "Sat"}}};
    for (auto [c, d] : days) {
        if (c == code) return d;
    }
    return std::nullopt;
}

// The first word of an ExecStart= value, its quoting undone; none when it is not one.
std::optional<fs::path> first_word(std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    std::string word;
    if (!v.empty() && v.front() == '"') {
        std::size_t i = 1;
        for (; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            word += v[i];
        }
        if (i >= v.size()) return std::nullopt;
    } else {
        word = std::string(v.substr(0, v.find(' ')));
    }
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        out += word[i];
        if ((word[i] == '%' || word[i] == '$') && i + 1 < word.size() && word[i + 1] == word[i]) ++i;
    }
    if (out.empty()) return std::nullopt;
    return fs::path(out);
}

std::string fmt_user_refusal(const std::string& user, const std::string& line) {
    return "there is no user " + user + " for the service to run as, and it could not be made: make it with \"" +
           line + "\", then run this again";
}

class SystemdManager final : public ServiceManager {
public:
    SystemdManager(fs::path folder, std::string systemctl) : folder_(std::move(folder)), systemctl_(std::move(systemctl)) {}

    bool systemd() const override { return true; }
    bool may_manage() override { return may_manage_services(); }

    std::optional<Registration> registration() override {
        auto text = read_file(folder_ / kStoreUnit);
        if (!text) {
            if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
            return Registration{};
        }
        std::string_view rest = *text;
        constexpr std::string_view key = "ExecStart=";
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.starts_with(key)) return Registration{first_word(line.substr(key.size()))};
        }
        return Registration{};
    }

    Result<RunState> run_state() override {
        if (!exists(folder_ / kStoreUnit)) return fail(std::string(kStoreUnit) + " is not in " + folder_.string());
        auto ran = run_captured(systemctl_, {"is-active", std::string(kStoreUnit)});
        if (!ran) return fail(systemctl_ + ": " + ran.error().message());
        std::string_view state = ran->out;
        while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.remove_suffix(1);
        if (state == "active" || state == "reloading" || state == "refreshing") return RunState::running;
        if (state == "activating") return RunState::start_pending;
        if (state == "deactivating") return RunState::stop_pending;
        return RunState::stopped;
    }

    Result<void> create(const ServiceDefinition& service) override {
        fs::path file = folder_ / kStoreUnit;
        if (exists(file)) return fail(file.string() + " is there already");
        return write_units(service);
    }

    Result<void> replace(const ServiceDefinition& service) override { return write_units(service); }

    Result<void> start() override { return run_program(systemctl_, {"start", std::string(kStoreUnit)}); }

    Result<void> restart() override { return run_program(systemctl_, {"restart", std::string(kStoreUnit)}); }

    std::string state_words() override {
        auto ran = run_captured(systemctl_, {"show", "-p", "ActiveState", "-p", "SubState", "-p", "Result", "-p",
                                             "ExecMainStatus", std::string(kStoreUnit)});
        if (!ran) return "not known (" + systemctl_ + ": " + ran.error().message() + ")";
        std::map<std::string, std::string> v;
        std::string_view rest = ran->out;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (auto eq = line.find('='); eq != std::string_view::npos) {
                v[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
            }
        }
        return v["ActiveState"] + " (" + v["SubState"] + ", result " + v["Result"] + ", exit status " +
               v["ExecMainStatus"] + ")";
    }

    void send_stop() override { (void)run_captured(systemctl_, {"stop", "--no-block", std::string(kStoreUnit)}); }

    Result<void> remove() override {
        if (auto r = remove_updater(); !r) return r;
        fs::path file = folder_ / kStoreUnit;
        if (auto r = run_program(systemctl_, {"disable", std::string(kStoreUnit)}); !r) return r;
        if (auto r = remove_unit_file(file); !r) return r;
        return run_program(systemctl_, {"daemon-reload"});
    }

    std::optional<fs::path> update_request_file() override {
        auto text = read_file(folder_ / kUpdaterPathUnit);
        if (!text) return std::nullopt;
        return watched_request_file(*text);
    }

    Result<bool> ensure_user(const std::string& user, const fs::path& home) override {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) return false;
        const std::vector<std::string> args = {"--system", "--user-group", "--home-dir", home.string(),
                                               "--no-create-home", "--shell", "/usr/sbin/nologin", user};
        if (auto made = run_program("useradd", args); !made) {
            std::string line = "useradd";
            for (const auto& a : args) line += " " + a;
            return tl::unexpected(std::move(made.error())
                                      .context(fmt_user_refusal(user, line)));
        }
        return true;
    }

    Result<void> give_to_user(const fs::path& path, const std::string& user, bool whole_tree) override {
        auto given = whole_tree ? give_tree_to_user(path, user) : platform::give_to_user(path, user);
        if (!given) return fail("giving " + path.string() + " to " + user + ": " + given.error());
        return {};
    }

    // The store opens no firewall of its own here: what is let in is the host's own firewall's
    // business.
    Result<void> add_firewall_rule(const std::string&, unsigned, const fs::path&) override { return {}; }
    void remove_firewall_rule(const std::string&) override {}

    Result<void> register_chore(const ChoreDefinition& chore) override {
        auto service = chore_service_unit_text(chore);
        if (!service) return tl::unexpected(service.error());
        auto timer = chore_timer_unit_text(chore);
        if (!timer) return tl::unexpected(timer.error());
        if (auto w = write_unit(folder_ / (chore.unit + ".service"), *service); !w) return w;
        if (auto w = write_unit(folder_ / (chore.unit + ".timer"), *timer); !w) return w;
        if (auto r = run_program(systemctl_, {"daemon-reload"}); !r) return r;
        return run_program(systemctl_, {"enable", "--now", chore.unit + ".timer"});
    }

    void remove_chore(const ChoreDefinition& chore) override {
        (void)run_captured(systemctl_, {"disable", "--now", chore.unit + ".timer"});
        std::error_code ec;
        fs::remove(folder_ / (chore.unit + ".timer"), ec);
        fs::remove(folder_ / (chore.unit + ".service"), ec);
        (void)run_captured(systemctl_, {"daemon-reload"});
    }

    std::optional<bool> chore_registered(const ChoreDefinition& chore) override {
        auto ran = run_captured(systemctl_, {"is-enabled", "--quiet", chore.unit + ".timer"});
        if (!ran) return std::nullopt;
        return ran->status == 0;
    }

private:
    // The store's unit, and its updater's two when it has one (or the updater's removed).
    Result<void> write_units(const ServiceDefinition& service) {
        auto text = store_unit_text(service);
        if (!text) return tl::unexpected(text.error());
        if (service.updater) {
            auto updater = updater_unit_text(*service.updater);
            if (!updater) return tl::unexpected(updater.error());
            auto path = updater_path_unit_text(*service.updater);
            if (!path) return tl::unexpected(path.error());
            // The folder the store writes its request into, made before the path unit watches it.
            if (auto made = make_folders(service.updater->request.parent_path()); !made) {
                return fail("making " + service.updater->request.parent_path().string() + ": " + made.error().message());
            }
            if (auto w = write_unit(folder_ / kUpdaterUnit, *updater); !w) return w;
            if (auto w = write_unit(folder_ / kUpdaterPathUnit, *path); !w) return w;
        } else if (auto r = remove_updater(); !r) {
            return r;
        }
        if (auto w = write_unit(folder_ / kStoreUnit, *text); !w) return w;
        if (auto r = run_program(systemctl_, {"daemon-reload"}); !r) return r;
        if (service.updater) {
            if (auto r = run_program(systemctl_, {"enable", "--now", std::string(kUpdaterPathUnit)}); !r) return r;
        }
        return run_program(systemctl_, {"enable", std::string(kStoreUnit)});
    }

    Result<void> remove_updater() {
        const fs::path path = folder_ / kUpdaterPathUnit;
        if (!exists(path) && !exists(folder_ / kUpdaterUnit)) return {};
        (void)run_captured(systemctl_, {"disable", "--now", std::string(kUpdaterPathUnit)});
        if (auto r = remove_unit_file(path); !r) return r;
        return remove_unit_file(folder_ / kUpdaterUnit);
    }

    static Result<void> remove_unit_file(const fs::path& file) {
        std::error_code ec;
        if (!fs::remove(file, ec) && ec) return fail("removing " + file.string() + ": " + ec.message());
        return {};
    }

    static bool exists(const fs::path& p) {
        std::error_code ec;
        return fs::exists(p, ec);
    }

    Result<void> write_unit(const fs::path& file, const std::string& text) {
        if (auto made = make_folders(folder_); !made) {
            return fail("making " + folder_.string() + ": " + made.error().message());
        }
        if (auto w = write_file_atomic(file, text); !w) return fail("writing " + file.string() + ": " + w.error().message());
        return {};
    }

    fs::path folder_;
    std::string systemctl_;
};

}  // namespace

std::unique_ptr<ServiceManager> systemd_service_manager(fs::path unit_folder, std::string systemctl) {
    return std::make_unique<SystemdManager>(std::move(unit_folder), std::move(systemctl));
}

Result<std::string> store_unit_text(const ServiceDefinition& service) {
    auto description = unit_value("the description", service.description);
    if (!description) return description;
    auto user = user_line(service.user);
    if (!user) return user;
    auto line = command_line(service.program, service.arguments);
    if (!line) return line;
    auto confined = confinement_lines(service.confinement);
    if (!confined) return confined;
    // Started again 10 s after every failure, for ever: a store left stopped closes its port to
    // every computer, so no start limit is set (10 s apart, restarts never come in a burst).
    // Exit status 3 is the store asking to be started again: a clean end that is restarted.
    return head("service install", "service uninstall") + "[Unit]\nDescription=" + *description +
           "\nWants=network-online.target\nAfter=network-online.target\nStartLimitIntervalSec=0\n"
           "\n[Service]\nType=notify\nNotifyAccess=main\n" +
           *user + "ExecStart=" + *line +
           "\nKillMode=process\nRestart=on-failure\nRestartSec=10\nSuccessExitStatus=3\nRestartForceExitStatus=3\n"
           // Ready once its databases are open, which on a large root can take minutes.
           "TimeoutStartSec=600\n" +
           *confined +
           "\n[Install]\nWantedBy=multi-user.target\n";
}

namespace {

constexpr std::string_view kWatchKey = "PathExists=";

}  // namespace

// Runs as root, as no other user may replace the program or stop the store's unit; what it
// puts in place comes from the request, which it checks itself. It stages in a folder of its
// own rather than in the store's, and may take as long as the store's stop and start.
Result<std::string> updater_unit_text(const UpdaterDefinition& updater) {
    auto line = command_line(updater.program, updater.arguments);
    if (!line) return line;
    return head("service install", "service uninstall") +
           "[Unit]\nDescription=Ostrel Store's update, as the store asked for it\n\n[Service]\nType=oneshot\n"
           "ExecStart=" + *line + "\nStateDirectory=ostrel-store-update\nStateDirectoryMode=0700\nUMask=0022\n"
           "TimeoutStartSec=900\n";
}

Result<std::string> updater_path_unit_text(const UpdaterDefinition& updater) {
    auto watched = unit_value("the request file", updater.request.string());
    if (!watched) return watched;
    return head("service install", "service uninstall") +
           "[Unit]\nDescription=Ostrel Store's update, once the store asks for one\n\n[Path]\n" +
           std::string(kWatchKey) + *watched + "\nUnit=" + std::string(kUpdaterUnit) +
           "\n\n[Install]\nWantedBy=paths.target\n";
}

std::optional<fs::path> watched_request_file(std::string_view text) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(kWatchKey)) continue;
        line.remove_prefix(kWatchKey.size());
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
        }
        if (out.empty() || out.front() != '/') return std::nullopt;
        return fs::path(out);
    }
    return std::nullopt;
}

Result<std::string> chore_service_unit_text(const ChoreDefinition& chore) {
    auto description = unit_value("the description", chore.name + ": " + chore.description);
    if (!description) return description;
    auto user = user_line(chore.user);
    if (!user) return user;
    auto script = unit_word("the script's path", chore.script.string());
    if (!script) return script;
    auto confined = confinement_lines(chore.confinement);
    if (!confined) return confined;
    return head("tasks install", "tasks uninstall") + "[Unit]\nDescription=" + *description +
           "\n\n[Service]\nType=oneshot\n" + *user + "ExecStart=/bin/sh " + *script +
           "\n" + *confined;
}

Result<std::string> chore_timer_unit_text(const ChoreDefinition& chore) {
    auto day = calendar_day(chore.day);
    if (!day) return fail("no weekday is called " + chore.day);
    auto description = unit_value("the description", chore.name + ", weekly");
    if (!description) return description;
    auto at = unit_value("the time", chore.time);
    if (!at) return at;
    return head("tasks install", "tasks uninstall") + "[Unit]\nDescription=" + *description + "\n\n[Timer]\nOnCalendar=" +
           std::string(*day) + " *-*-* " + *at + ":00\nPersistent=true\nUnit=" + chore.unit + ".service\n\n[Install]\nWantedBy=timers.target\n";
}

}  // namespace ostrel::platform
