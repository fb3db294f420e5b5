#pragma once
// An IP address with a port, as settings and options name a listener: "127.0.0.1:8484",
// "[::1]:8484". Host names are not addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::text {

struct SocketAddr {
    bool v6 = false;
    // IPv4 uses the first four bytes, in network order.
    std::array<std::uint8_t, 16> ip{};
    std::uint32_t scope_id = 0;  // IPv6 only; 0 when none was written
    std::uint16_t port = 0;

    [[nodiscard]] static SocketAddr v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                          std::uint8_t d, std::uint16_t port);

    // This machine's own address: IPv4 with 127 first, or exactly ::1 (a mapped IPv4 address
    // is not one).
    [[nodiscard]] bool is_loopback() const;
    // 0.0.0.0 or ::.
    [[nodiscard]] bool is_unspecified() const;
    // The address alone: "127.0.0.1", "::1".
    [[nodiscard]] std::string ip_text() const;
    // The address and port: "127.0.0.1:8484", "[::1]:8484".
    [[nodiscard]] std::string text() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// Reads "a.b.c.d:port" or "[v6]:port" (an optional numeric "%scope" inside the brackets).
// Every part must be there: no host names, no missing port, no spaces.
[[nodiscard]] std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The reason a text that is no socket address is refused, as settings readers word it.
inline constexpr std::string_view kInvalidSocketAddr = "invalid socket address syntax";

}  // namespace ostrel::text
