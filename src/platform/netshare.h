#pragma once
// Signing in to network shares and sealing a secret for this machine: what Windows does with
// its networking calls and its data protection. Neither is on this system. Here a connection
// answers 50 (the request is not supported), so that the sign-in's own sentence tells the
// operator to mount the share and name the mount, and sealing fails with a sentence of its own.
// Tests put a stand-in of their own in their place (netshare_fake.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::platform {

// The networking error of a request the system does not support.
inline constexpr std::uint32_t kNotSupported = 50;

class ShareSystem {
public:
    virtual ~ShareSystem() = default;
    // One connection to `share` for this logon only, no drive letter; 0 or the error number.
    [[nodiscard]] virtual std::uint32_t add_connection(const std::string& share, const std::string& user,
                                                       const std::string& password) = 0;
    // Drops this logon's connection of that name; the error number, which callers ignore.
    virtual std::uint32_t cancel_connection(const std::string& name, bool force) = 0;
    // The password's bytes sealed for this machine, or why they could not be.
    [[nodiscard]] virtual Worded<std::string> seal(std::string_view bytes) = 0;
    [[nodiscard]] virtual Worded<std::string> unseal(std::string_view sealed) = 0;
    // The system's own message for a networking error number; empty when it has none.
    [[nodiscard]] virtual std::string error_text(std::uint32_t code) = 0;
};

// The share system of this process: this system's own unless a test put another in place.
[[nodiscard]] std::shared_ptr<ShareSystem> share_system();
// Puts `system` in place (none: this system's own again); answers the one it replaced.
std::shared_ptr<ShareSystem> set_share_system(std::shared_ptr<ShareSystem> system);

}  // namespace ostrel::platform
