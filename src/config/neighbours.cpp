/*
 * Hands a password hash, a time zone name or a days text to the subsystem that reads it; the two
 * problem checks drop the good result and pass on only the error.
 */
#include "config/neighbours.h"

#include "accounts/file.h"
#include "time_words/time_words.h"

namespace ostrel::config {

std::optional<std::string> password_hash_problem(std::string_view phc) {
    auto ok = accounts::check_password_hash(phc);
    if (!ok) return ok.error();
    return std::nullopt;
}

std::optional<std::string> time_zone_problem(std::string_view name) {
    auto z = time_words::parse_time_zone(name);
    if (!z) return z.error();
    return std::nullopt;
}

Worded<DaySet> read_days(std::string_view text) {
    return schedule::parse_days(text);
}

}  // namespace ostrel::config
