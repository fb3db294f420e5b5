#pragma once
// A release's version as three numbers, and the one reading of version texts that every
// ordering of releases and every check of a client's version goes through.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend constexpr auto operator<=>(const Version&, const Version&) = default;
};

// "1.2.3", "1.2" (patch 0), "+1.+2.+3", "01.000.019"; white space around it is allowed and
// whatever follows a third "." is not looked at. None for "1", "1.", "1..2", "v1.2.3",
// "1.2.3-beta" and numbers past 32 bits. Works in place, without allocating.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// True only when both read and `a` is newer than `b`.
[[nodiscard]] bool is_newer_version(std::string_view a, std::string_view b);

// True when both read as versions with equal numbers; two texts that are not versions are
// not the same version.
[[nodiscard]] bool same_version(std::string_view a, std::string_view b);

// The version as its three numbers, "1.2.0" for "1.2" and "+1.2.3.x"; none when it does not read.
[[nodiscard]] std::optional<std::string> version_numbers(std::string_view text);

}  // namespace ostrel
