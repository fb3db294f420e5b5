#include "accounts/folder.h"

#include "crypto/crypto.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::accounts {

namespace {

bool is_ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_plain_folder(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Reads `min_digits` to `max_digits` ASCII digits at `s[i]` as a number, moving `i` past them.
bool read_digits(std::string_view s, std::size_t& i, std::size_t min_digits, std::size_t max_digits,
                 std::int64_t& out) {
    std::size_t start = i;
    out = 0;
    while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
    return i - start >= min_digits;
}

// The calendar's range, as far as plans go: years -262144 to 262143.
constexpr std::int64_t kFirstYear = -262144;
constexpr std::int64_t kLastYear = 262143;

}  // namespace

std::string account_folder_name(std::string_view name) {
    std::string_view trimmed = text::trim(name);
    if (is_plain_folder(trimmed)) return std::string(trimmed);
    std::string lowered = text::ascii_lower(trimmed);
    std::string hash = crypto::sha256_hex(lowered);
    std::string slug;
    for (std::size_t i = 0; i < lowered.size() && slug.size() < 48;) {
        char32_t cp = text::next_code_point(lowered, i);
        if (is_ascii_alnum(cp)) slug += static_cast<char>(cp);
        else if (slug.empty() || slug.back() != '-') slug += '-';
    }
    std::size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) {
        slug = "account";
    } else {
        slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
    }
    return slug + "-" + hash.substr(0, 12);
}

Worded<std::int64_t> parse_plan_day(std::string_view text) {
    std::string_view t = text::trim(text);
    auto not_a_day = [&] { return tl::unexpected(text::quote(t) + " is not a day written as YYYY-MM-DD"); };
    std::size_t i = 0;
    std::int64_t year = 0, month = 0, day = 0;
    // A year of one to four digits, or any number of digits after a sign (kept short enough
    // that the number cannot overflow; anything longer is out of the calendar anyway).
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i++] == '-';
        if (!read_digits(t, i, 1, 12, year)) return not_a_day();
        if (i < t.size() && t[i] >= '0' && t[i] <= '9') return not_a_day();
    } else if (!read_digits(t, i, 1, 4, year)) {
        return not_a_day();
    }
    if (negative) year = -year;
    if (i >= t.size() || t[i++] != '-') return not_a_day();
    if (!read_digits(t, i, 1, 2, month)) return not_a_day();
    if (i >= t.size() || t[i++] != '-') return not_a_day();
    if (!read_digits(t, i, 1, 2, day)) return not_a_day();
    if (i != t.size()) return not_a_day();
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1) return not_a_day();
    auto m = static_cast<unsigned>(month);
    auto d = static_cast<unsigned>(day);
    std::int64_t days = time_words::days_from_civil(year, m, d);
    // A day past the month's end counts on into the next month; that is no day.
    auto back = time_words::civil_from_days(days);
    if (back.year != year || back.month != m || back.day != d) return not_a_day();
    if (year == kLastYear && m == 12 && d == 31)
        return tl::unexpected(std::string(t) + " is further off than a plan can run");
    std::int64_t end = (days + 1) * 86400;
    return end < 0 ? 0 : end;
}

}  // namespace ostrel::accounts
