/*
 * Keeps one process-wide share system behind a mutex and hands it out as a shared pointer. The
 * default, made on first request, refuses connections and sealing alike. A caller that already
 * holds the pointer keeps its object alive after another is put in place.
 */
#include "platform/netshare.h"

#include <mutex>
#include <utility>

namespace ostrel::platform {

namespace {

class ThisSystemShares final : public ShareSystem {
public:
    std::uint32_t add_connection(const std::string&, const std::string&, const std::string&) override {
        return kNotSupported;
    }
    std::uint32_t cancel_connection(const std::string&, bool) override { return kNotSupported; }
    Worded<std::string> seal(std::string_view) override {
        return tl::unexpected(std::string(
            "a password cannot be sealed on this system, which signs in to no share itself: mount the share, and "
            "name where it is mounted"));
    }
    Worded<std::string> unseal(std::string_view) override {
        return tl::unexpected(std::string("this system has nothing to unseal a password with"));
    }
    std::string error_text(std::uint32_t) override { return {}; }
};

std::mutex g_lock;  // "share system lock"
std::shared_ptr<ShareSystem> g_system;

}  // namespace

std::shared_ptr<ShareSystem> share_system() {
    std::lock_guard lock(g_lock);
    if (!g_system) g_system = std::make_shared<ThisSystemShares>();
    return g_system;
}

std::shared_ptr<ShareSystem> set_share_system(std::shared_ptr<ShareSystem> system) {
    std::lock_guard lock(g_lock);
    // A null `system` empties the slot, and the next share_system() makes a fresh default. The
    // answer is itself null when nothing had been made or set before.
    auto old = std::exchange(g_system, std::move(system));
    return old;
}

}  // namespace ostrel::platform
