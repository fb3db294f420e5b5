#pragma once
// Readers of single setting values. Each answers the value, or a reason that begins with
// the value or with a verb, so that the caller can put the setting's name in front and the
// whole reads as one sentence ("update.at is " + "7:75 is not a time of day").

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::text {

// A time of day.
struct TimeOfDay {
    std::uint32_t hour = 0;    // 0 to 23
    std::uint32_t minute = 0;  // 0 to 59
    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// How letters reach the mail server.
enum class MailSecurity : std::uint8_t { tls, starttls, none };

// What the daily look at the release feed does with a newer release.
enum class UpdatePolicy : std::uint8_t { notify, fetch, apply };

[[nodiscard]] std::string_view mail_security_name(MailSecurity s);
[[nodiscard]] std::string_view update_policy_name(UpdatePolicy p);

// A time of day written HH:MM (7:5 and 007:05 are five past seven); spaces around the whole
// text are allowed, spaces around the ":" are not.
[[nodiscard]] Worded<TimeOfDay> parse_hour(std::string_view text);

// The host part of an address such as "host:8484" or "[::1]:8484", as a slice of the
// trimmed text; never fails.
[[nodiscard]] std::string_view host_of_address(std::string_view text);

// The address computers are told to reach the store at: answers it trimmed, without a
// leading "https://" and without slashes at its end.
[[nodiscard]] Worded<std::string> check_store_address(std::string_view text);

[[nodiscard]] Worded<MailSecurity> parse_mail_security(std::string_view text);

[[nodiscard]] Worded<UpdatePolicy> parse_update_policy(std::string_view text);

}  // namespace ostrel::text
