#pragma once
// Plans as people type them (a quota such as 500 or 1.5 TB, a number of computers or
// "unlimited", an end day) and as they are shown. Refusals are texts meant for people,
// shown as they stand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::accounts {

// No quota ("", "none", "no limit", "unlimited"), or a number of bytes ("lapsed" and 0 give
// 0); a bare number counts gigabytes. Decimal units: m/mb, g/gb, t/tb.
[[nodiscard]] Worded<std::optional<std::uint64_t>> parse_quota(std::string_view text);

// No limit ("", "any", "none", "unlimited"), or a number of computers of at least 1.
[[nodiscard]] Worded<std::optional<std::uint32_t>> parse_max_computers(std::string_view text);

// No end (no text, blank, "none" in any case), or the end day's text to keep, trimmed.
[[nodiscard]] Worded<std::optional<std::string>> parse_expires_input(
    std::optional<std::string_view> text);

// "unlimited" without a quota, "lapsed" for 0, else size_words of the quota.
[[nodiscard]] std::string quota_words(std::optional<std::uint64_t> quota);

// What follows an added account's name: "", ", with a lapsed plan" or ", 500 GB to hold".
[[nodiscard]] std::string quota_phrase(std::optional<std::uint64_t> quota);

// A fresh secret: 64 lower-case hex digits from 32 bytes of the system's random source.
[[nodiscard]] std::string new_token();

}  // namespace ostrel::accounts
