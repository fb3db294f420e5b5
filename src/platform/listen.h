#pragma once
// Whether this process could listen on an address now: a TCP socket bound there and let go
// at once, as a check before a setting that names the address is written down.

#include <array>
#include <cstdint>
#include <system_error>

namespace ostrel::platform {

struct ListenAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes, network order
    std::uint32_t scope_id = 0;
    std::uint16_t port = 0;
};

// The system's error when binding there fails (EADDRINUSE, EADDRNOTAVAIL, EACCES, ...), or
// none. The socket is closed before it answers, so nothing stays bound.
[[nodiscard]] std::error_code try_listen(const ListenAddress& address);

}  // namespace ostrel::platform
