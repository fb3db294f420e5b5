#pragma once
// The two rules applied to everything the credentials file holds: the folder an account is
// filed under, and the moment a plan ends.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::accounts {

// The folder name of an account's name: the trimmed name itself when it is 1 to 128 ASCII
// letters, digits, "-" and "_"; otherwise a slug of at most 48 lower-case letters, digits and
// "-" (or "account"), "-" and the first 12 hex digits of the SHA-256 of the name with its
// ASCII capitals lowered. Never fails.
[[nodiscard]] std::string account_folder_name(std::string_view name);

// The end of a plan whose last day is written YYYY-MM-DD (trimmed first): the start of the
// following day, 00:00:00 UTC, in seconds since 1970, never negative. Refusals are texts
// without a capital or full stop, to be put inside a longer sentence.
[[nodiscard]] Worded<std::int64_t> parse_plan_day(std::string_view text);

}  // namespace ostrel::accounts
