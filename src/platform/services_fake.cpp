/*
 * Answers service manager calls from fields in memory, leaving the machine's own services and
 * accounts alone. Most overrides go through step() first, which logs the call and may return a
 * planned failure; only then do they check and change the fields. The mutex is held only within
 * step() and calls(), so threads sharing a fake must order their own access to the public fields.
 */
#include "platform/services_fake.h"

#include <pwd.h>
#include <unistd.h>

namespace ostrel::platform {

FakeServiceManager::FakeServiceManager() {
    // With no account entry for the effective user, `users` starts empty.
    if (const passwd* pw = ::getpwuid(::geteuid())) users[pw->pw_name] = pw->pw_dir;
}

std::vector<std::string> FakeServiceManager::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

Result<void> FakeServiceManager::step(std::string call) {
    std::lock_guard lock(mu_);
    // The key is the text before the first space, or the whole call without one: "create /opt/x"
    // looks up "create". It is taken before `call` is moved into the log, so a failing call is
    // logged too.
    std::string name = call.substr(0, call.find(' '));
    calls_.push_back(std::move(call));
    if (auto f = failing.find(name); f != failing.end()) {
        // Copied out first, as erasing the entry destroys it; erasing makes the failure happen
        // once.
        std::string text = f->second;
        failing.erase(f);
        return fail(text);
    }
    return {};
}

bool FakeServiceManager::may_manage() {
    (void)step("may_manage");
    return manage;
}

std::optional<Registration> FakeServiceManager::registration() {
    (void)step("registration");
    if (!service) return std::nullopt;
    return Registration{service->program};
}

Result<RunState> FakeServiceManager::run_state() {
    if (auto r = step("run_state"); !r) return tl::unexpected(r.error());
    if (!service) return fail("the service is not registered");
    return state;
}

Result<void> FakeServiceManager::create(const ServiceDefinition& s) {
    if (auto r = step("create " + s.program.string()); !r) return r;
    if (service) return fail("the service exists");
    service = s;
    // Registering does not start the service.
    state = RunState::stopped;
    return {};
}

Result<void> FakeServiceManager::replace(const ServiceDefinition& s) {
    if (auto r = step("replace " + s.program.string()); !r) return r;
    if (!service) return fail("the service is not registered");
    // The run state is left alone: a running service stays running.
    service = s;
    return {};
}

Result<void> FakeServiceManager::start() {
    if (auto r = step("start"); !r) return r;
    if (!service) return fail("the service is not registered");
    // Success is returned either way; the failed start shows only in run_state() and
    // state_words().
    state = fails_after_start ? RunState::stopped : RunState::running;
    return {};
}

Result<void> FakeServiceManager::restart() {
    if (auto r = step("restart"); !r) return r;
    if (!service) return fail("the service is not registered");
    state = fails_after_start ? RunState::stopped : RunState::running;
    return {};
}

std::string FakeServiceManager::state_words() {
    (void)step("state_words");
    return state == RunState::running ? "active" : "failed (Result=exit-code, ExecMainStatus=1)";
}

Result<bool> FakeServiceManager::ensure_user(const std::string& user, const fs::path& home) {
    if (auto r = step("ensure_user " + user + " " + home.string()); !r) return tl::unexpected(r.error());
    if (users.contains(user)) return false;
    users[user] = home;
    return true;
}

Result<void> FakeServiceManager::give_to_user(const fs::path& path, const std::string& user, bool whole_tree) {
    // Only the logged call tells a whole tree from a single path; `owners` records both alike.
    if (auto r = step("give_to_user " + path.string() + " " + user + (whole_tree ? " tree" : "")); !r) return r;
    owners[path] = user;
    return {};
}

void FakeServiceManager::send_stop() {
    (void)step("send_stop");
    if (service && !refuses_to_stop) state = RunState::stopped;
}

Result<void> FakeServiceManager::remove() {
    if (auto r = step("remove"); !r) return r;
    if (!service) return fail("the service is not registered");
    // `state` keeps its old value, but run_state() fails while nothing is registered and create()
    // resets it.
    service.reset();
    return {};
}

// Not logged, and cannot be made to fail through `failing`.
std::optional<fs::path> FakeServiceManager::update_request_file() {
    if (!service || !service->updater) return std::nullopt;
    return service->updater->request;
}

Result<void> FakeServiceManager::add_firewall_rule(const std::string& name, unsigned port, const fs::path&) {
    if (auto r = step("add_firewall_rule " + name + " " + std::to_string(port)); !r) return r;
    firewall[name] = port;
    return {};
}

void FakeServiceManager::remove_firewall_rule(const std::string& name) {
    (void)step("remove_firewall_rule " + name);
    firewall.erase(name);
}

Result<void> FakeServiceManager::register_chore(const ChoreDefinition& chore) {
    if (auto r = step("register_chore " + chore.unit); !r) return r;
    chores[chore.unit] = chore;
    return {};
}

void FakeServiceManager::remove_chore(const ChoreDefinition& chore) {
    (void)step("remove_chore " + chore.unit);
    chores.erase(chore.unit);
}

std::optional<bool> FakeServiceManager::chore_registered(const ChoreDefinition& chore) {
    (void)step("chore_registered " + chore.unit);
    // Holds an answer even when a failure was planned, since step()'s result is dropped.
    return chores.contains(chore.unit);
}

}  // namespace ostrel::platform
