#pragma once
// A service manager held in memory for tests: it keeps what was registered, says what it was
// asked in `calls`, and can be told to fail or to keep a service from stopping.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/services.h"

namespace ostrel::platform {

class FakeServiceManager final : public ServiceManager {
public:
    bool is_systemd = true;
    bool manage = true;
    // A stop asked of a running service leaves it running.
    bool refuses_to_stop = false;
    // A start is taken but the service does not come up (it fails at once).
    bool fails_after_start = false;
    // The next call of that name fails with this text ("create", "start", "register_chore", ...).
    std::map<std::string, std::string> failing;

    std::optional<ServiceDefinition> service;
    RunState state = RunState::stopped;
    std::map<std::string, unsigned> firewall;  // rule name -> port
    std::map<std::string, ChoreDefinition> chores;  // by unit
    // The accounts there are, with their homes: at first this process's own.
    std::map<std::string, fs::path> users;

    FakeServiceManager();
    std::map<fs::path, std::string> owners;  // what was given to whom (a tree as its top)

    [[nodiscard]] std::vector<std::string> calls() const;

    bool systemd() const override { return is_systemd; }
    bool may_manage() override;
    std::optional<Registration> registration() override;
    Result<RunState> run_state() override;
    Result<void> create(const ServiceDefinition& s) override;
    Result<void> replace(const ServiceDefinition& s) override;
    Result<void> start() override;
    Result<void> restart() override;
    std::string state_words() override;
    Result<bool> ensure_user(const std::string& user, const fs::path& home) override;
    Result<void> give_to_user(const fs::path& path, const std::string& user, bool whole_tree) override;
    void send_stop() override;
    Result<void> remove() override;
    std::optional<fs::path> update_request_file() override;
    Result<void> add_firewall_rule(const std::string& name, unsigned port, const fs::path& program) override;
    void remove_firewall_rule(const std::string& name) override;
    Result<void> register_chore(const ChoreDefinition& chore) override;
    void remove_chore(const ChoreDefinition& chore) override;
    std::optional<bool> chore_registered(const ChoreDefinition& chore) override;

private:
    Result<void> step(std::string call);
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

}  // namespace ostrel::platform
