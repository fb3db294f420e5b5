#include "accounts/plans.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "accounts/folder.h"
#include "crypto/crypto.h"
#include "text/case.h"
#include "text/digits.h"
#include "text/quote.h"
#include "text/size_words.h"
#include "text/unicode.h"

namespace ostrel::accounts {

namespace {

constexpr std::string_view kComputersRefusal = "a plan allows at least 1 computer; \"unlimited\" is any number";

// An optional sign, digits with at most one decimal point (digits on at least one side), and
// an optional exponent: e, an optional sign, digits.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0) return false;
    if (i < s.size() && s[i] == 'e') {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

}  // namespace

Worded<std::optional<std::uint64_t>> parse_quota(std::string_view typed) {
    using Quota = std::optional<std::uint64_t>;
    std::string_view trimmed = text::trim(typed);
    if (trimmed.empty()) return Quota();
    const std::string t = text::ascii_lower(trimmed);
    if (t == "none" || t == "no limit" || t == "unlimited") return Quota();
    if (t == "lapsed") return Quota(0);

    // The unit is the longest run of letters (as Unicode counts them) at the end.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < t.size();) {
        starts.push_back(i);
        std::size_t at = i;
        (void)text::next_code_point(t, at);
        i = at;
    }
    std::size_t unit_at = t.size();
    for (auto k = starts.size(); k-- > 0;) {
        std::size_t at = starts[k];
        if (!text::is_alphabetic(text::next_code_point(t, at))) break;
        unit_at = starts[k];
    }
    const std::string unit = t.substr(unit_at);
    const std::string number(text::trim(std::string_view(t).substr(0, unit_at)));

    double factor = 0;
    if (unit.empty() || unit == "g" || unit == "gb") factor = 1e9;
    else if (unit == "m" || unit == "mb") factor = 1e6;
    else if (unit == "t" || unit == "tb") factor = 1e12;
    else
        return tl::unexpected(fmt::format(
            "\"{}\" - a quota is a number of gigabytes, or \"1.5 TB\", or \"unlimited\", not \"{}\"", typed, unit));
    if (!is_decimal_number(number))
        return tl::unexpected(
            fmt::format("\"{}\" is not a number of gigabytes.  Try 500, 1.5 TB, unlimited, or lapsed.", typed));
    // The number is plain ASCII here, so strtod reads it the same in every locale that uses
    // "." as its decimal point, which is the C locale the store runs in.
    double v = std::strtod(number.c_str(), nullptr);
    if (std::signbit(v) || !std::isfinite(v))
        return tl::unexpected(fmt::format("\"{}\" is not a quota anybody could hold", typed));
    double bytes = std::round(v * factor);
    // Compared before it is converted: a double of 2^64 or more has no uint64 value.
    if (!(bytes < 18446744073709551616.0)) return Quota(UINT64_MAX);
    return Quota(static_cast<std::uint64_t>(bytes));
}

Worded<std::optional<std::uint32_t>> parse_max_computers(std::string_view typed) {
    using Limit = std::optional<std::uint32_t>;
    std::string_view trimmed = text::trim(typed);
    if (trimmed.empty()) return Limit();
    const std::string t = text::ascii_lower(trimmed);
    if (t == "any" || t == "none" || t == "unlimited") return Limit();
    auto n = text::read_plus_u32(t);
    if (!n) return tl::unexpected(text::quote(typed) + " is not a number of computers, or \"unlimited\"");
    if (*n == 0) return tl::unexpected(std::string(kComputersRefusal));
    return Limit(*n);
}

Worded<std::optional<std::string>> parse_expires_input(std::optional<std::string_view> typed) {
    using End = std::optional<std::string>;
    if (!typed) return End();
    std::string_view t = text::trim(*typed);
    if (t.empty() || text::ascii_lower(t) == "none") return End();
    auto day = parse_plan_day(t);
    if (!day) return tl::unexpected("expires " + day.error());
    return End(std::string(t));
}

std::string quota_words(std::optional<std::uint64_t> quota) {
    if (!quota) return "unlimited";
    if (*quota == 0) return "lapsed";
    return text::size_words(*quota);
}

std::string quota_phrase(std::optional<std::uint64_t> quota) {
    if (!quota) return "";
    if (*quota == 0) return ", with a lapsed plan";
    return ", " + text::size_words(*quota) + " to hold";
}

std::string new_token() { return crypto::random_hex(32); }

}  // namespace ostrel::accounts
