// The service manager under systemd: unit files written into one folder, systemctl told
// about them. The store's unit stops only its own process (KillMode=process), so that a
// program the service started to replace it outlives the stop it asks for.

#include <array>
#include <string_view>

#include "platform/files.h"
#include "platform/programs.h"
#include "platform/services.h"

namespace ostrel::platform {

namespace {

// A value with systemd's specifiers and variables written literally.
Result<std::string> unit_value(std::string_view what, std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\n' || c == '\r') {
            return fail(std::string(what) + " holds a line break, which a systemd unit cannot carry: " +
                        std::string(value));
        }
        out += c;
        if (c == '%' || c == '$') out += c;
    }
    return out;
}

// One word of a command line, in double quotes as systemd reads them.
Result<std::string> unit_word(std::string_view what, std::string_view word) {
    auto literal = unit_value(what, word);
    if (!literal) return literal;
    std::string out = "\"";
    for (char c : *literal) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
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
        auto text = store_unit_text(service);
        if (!text) return tl::unexpected(text.error());
        if (auto w = write_unit(file, *text); !w) return w;
        if (auto r = run_program(systemctl_, {"daemon-reload"}); !r) return r;
        return run_program(systemctl_, {"enable", std::string(kStoreUnit)});
    }

    Result<void> start() override { return run_program(systemctl_, {"start", std::string(kStoreUnit)}); }

    void send_stop() override { (void)run_captured(systemctl_, {"stop", "--no-block", std::string(kStoreUnit)}); }

    Result<void> remove() override {
        fs::path file = folder_ / kStoreUnit;
        if (auto r = run_program(systemctl_, {"disable", std::string(kStoreUnit)}); !r) return r;
        std::error_code ec;
        if (!fs::remove(file, ec) && ec) return fail("removing " + file.string() + ": " + ec.message());
        return run_program(systemctl_, {"daemon-reload"});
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
    auto exec = unit_word("the program's path", service.program.string());
    if (!exec) return exec;
    std::string line = *exec;
    for (const auto& a : service.arguments) {
        auto w = unit_word("an argument", a);
        if (!w) return w;
        line += " " + *w;
    }
    return head("service install", "service uninstall") + "[Unit]\nDescription=" + *description +
           "\nWants=network-online.target\nAfter=network-online.target\n\n[Service]\nType=simple\n" + *user +
           "ExecStart=" + line +
           "\nKillMode=process\nRestart=on-failure\nRestartSec=10\n\n[Install]\nWantedBy=multi-user.target\n";
}

Result<std::string> chore_service_unit_text(const ChoreDefinition& chore) {
    auto description = unit_value("the description", chore.name + ": " + chore.description);
    if (!description) return description;
    auto user = user_line(chore.user);
    if (!user) return user;
    auto script = unit_word("the script's path", chore.script.string());
    if (!script) return script;
    return head("tasks install", "tasks uninstall") + "[Unit]\nDescription=" + *description +
           "\n\n[Service]\nType=oneshot\n" + *user + "ExecStart=/bin/sh " + *script + "\n";
}

Result<std::string> chore_timer_unit_text(const ChoreDefinition& chore) {
    auto day = calendar_day(chore.day);
    if (!day) return fail("no weekday is called " + chore.day);
    auto description = unit_value("the description", chore.name + ", weekly");
    if (!description) return description;
    auto at = unit_value("the time", chore.time);
    if (!at) return at;
    return head("tasks install", "tasks uninstall") + "[Unit]\nDescription=" + *description + "\n\n[Timer]\nOnCalendar=" +
           std::string(*day) + " *-*-* " + *at + ":00\nUnit=" + chore.unit + ".service\n\n[Install]\nWantedBy=timers.target\n";
}

}  // namespace ostrel::platform
