/*
 * Plays a share system for tests by recording calls and replaying scripted answers. A test queues
 * connection codes or a sealing failure, runs the code under test, then reads back what was asked.
 * One mutex guards the queue, the call list and the sealing failure, so the calls may come from
 * several threads.
 */
#include "platform/netshare_fake.h"

#include <algorithm>

namespace ostrel::platform {

namespace {

constexpr std::string_view kPrefix = "fake-sealed:";
constexpr unsigned char kKey = 0x5a;

// XOR with one key is its own inverse, so this both seals and unseals: 'A' (0x41) becomes 0x1b,
// and 0x1b becomes 0x41 again.
std::string turned(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kKey);
    return out;
}

}  // namespace

void FakeShareSystem::answer_next(std::uint32_t code) {
    std::lock_guard lock(mu_);
    answers_.push_back(code);
}

// The reason stays in force for every later seal until nullopt clears it; unseal is unaffected.
void FakeShareSystem::fail_sealing(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    seal_failure_ = std::move(why);
}

std::vector<FakeShareSystem::Call> FakeShareSystem::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::size_t FakeShareSystem::adds() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.what == "add"; }));
}

std::uint32_t FakeShareSystem::add_connection(const std::string& share, const std::string& user,
                                              const std::string& password) {
    std::lock_guard lock(mu_);
    calls_.push_back({"add", share, user, password, false});
    // Codes are used up in the order they were queued, one per add; cancelling takes none.
    if (answers_.empty()) return 0;
    auto code = answers_.front();
    answers_.pop_front();
    return code;
}

std::uint32_t FakeShareSystem::cancel_connection(const std::string& name, bool force) {
    std::lock_guard lock(mu_);
    calls_.push_back({"cancel", name, {}, {}, force});
    return 0;
}

Worded<std::string> FakeShareSystem::seal(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (seal_failure_) return tl::unexpected(*seal_failure_);
    return std::string(kPrefix) + turned(bytes);
}

Worded<std::string> FakeShareSystem::unseal(std::string_view sealed) {
    if (!sealed.starts_with(kPrefix)) return tl::unexpected(std::string("the data is invalid (os error 13)"));
    return turned(sealed.substr(kPrefix.size()));
}

std::string FakeShareSystem::error_text(std::uint32_t code) {
    std::lock_guard lock(mu_);
    auto at = messages.find(code);
    return at == messages.end() ? std::string() : at->second;
}

}  // namespace ostrel::platform
