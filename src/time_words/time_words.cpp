/*
 * Turns moments, spans and counts into words and stored texts back into moments. A moment is a
 * count of seconds since 1970; days_of and civil_from_days convert between day numbers and
 * calendar dates, and the stamps are built on them. Local times add the zone's offset first and
 * then use the same arithmetic as UTC. The zone shown by default is one shared pointer, filled
 * once by set_time_zone or by the first use of display_zone, whichever comes first, so a chosen
 * zone must be set before any default-zone text is made.
 */
#include "time_words/time_words.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>

#include <date/tz.h>

#include "text/digits.h"
#include "text/unicode.h"

namespace ostrel::time_words {

namespace {

// The caller decides the singular from the seconds, which agrees with n: between 60 and 119
// seconds, s / 60 is 1.
std::string plural(std::uint64_t n, std::string_view unit, bool singular) {
    std::string out = std::to_string(n);
    out += ' ';
    out += unit;
    if (!singular) out += 's';
    return out;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Counts the year from March, so that the leap day falls at its end and the month lengths follow
// one formula. Years are grouped in eras of 400, each 146097 days long, and 719468 is the day
// number of 1970-01-01 counted from 0000-03-01. For that date y becomes 1969, era 4, yoe 369 and
// doy 306, so doe is 135080 and the sum 584388 + 135080 - 719468 is 0.
constexpr std::int64_t days_of(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    // Division rounds toward zero, so negative years are shifted by 399 to make it round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = m > 2 ? m - 3 : m + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The last second the date facilities can show: the end of the year 262143.
constexpr std::int64_t kLastShownDays = days_of(262144, 1, 1);
constexpr std::uint64_t kLastShownTime = static_cast<std::uint64_t>(kLastShownDays) * 86400 - 1;

// A moment as a clock on the wall shows it. parts_of_local_seconds leaves zone_text empty;
// local_parts fills it with the zone's abbreviation or an offset.
struct LocalParts {
    Civil civil;
    unsigned hour = 0, minute = 0, second = 0;
    unsigned weekday = 0;  // Sunday = 0
    std::string zone_text;
};

unsigned weekday_of_days(std::int64_t days) {
    // 1970-01-01 was a Thursday (4).
    std::int64_t w = (days + 4) % 7;
    // The remainder takes the sign of the dividend: day -5 gives -1, which becomes 6, a Saturday.
    if (w < 0) w += 7;
    return static_cast<unsigned>(w);
}

LocalParts parts_of_local_seconds(std::int64_t local) {
    LocalParts p;
    std::int64_t days = local / 86400;
    std::int64_t rest = local % 86400;
    // A moment before 1970 belongs to the day before. Time 0 in a zone one hour behind UTC is
    // -3600, which becomes day -1 with 82800 seconds, or 23:00 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    p.civil = civil_from_days(days);
    p.hour = static_cast<unsigned>(rest / 3600);
    p.minute = static_cast<unsigned>(rest % 3600 / 60);
    p.second = static_cast<unsigned>(rest % 60);
    p.weekday = weekday_of_days(days);
    return p;
}

std::string offset_text(long offset_seconds) {
    // The sign is taken first and the rest is worked out on the absolute value. Otherwise -1800
    // would lose its sign in the hours, which are 0; here it gives -00:30.
    char sign = offset_seconds < 0 ? '-' : '+';
    long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a % 3600 / 60);
    return buf;
}

// The moment in the zone. `time` is at most kLastShownTime.
LocalParts local_parts(std::uint64_t time, const DisplayZone& zone) {
    // The callers hold time to kLastShownTime, so neither this cast nor adding an offset below can
    // overflow.
    auto t = static_cast<std::int64_t>(time);
    if (const date::time_zone* z = zone.zone()) {
        try {
            auto info = z->get_info(date::sys_seconds{std::chrono::seconds{t}});
            LocalParts p = parts_of_local_seconds(t + info.offset.count());
            p.zone_text = info.abbrev;
            return p;
        } catch (const std::exception&) {
            // Past what the zone's rules cover: UTC rather than nothing.
            LocalParts p = parts_of_local_seconds(t);
            p.zone_text = "UTC";
            return p;
        }
    }
    // Without a database zone, only the offset in force at this moment is taken from the system;
    // the date and clock are then computed as for the other zones.
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) {
        LocalParts p = parts_of_local_seconds(t);
        p.zone_text = "+00:00";
        return p;
    }
    LocalParts p = parts_of_local_seconds(t + tm.tm_gmtoff);
    p.zone_text = offset_text(tm.tm_gmtoff);
    return p;
}

std::string date_text(const Civil& c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    return buf;
}

// Null until a zone is settled. After that the pointer is neither replaced nor freed, which is
// what lets display_zone hand out a reference.
std::atomic<const DisplayZone*> g_zone{nullptr};

}  // namespace

// Units are rounded down, so 119 seconds are "1 minute ago". "yesterday" stands for a span of 24
// to 48 hours, not for the calendar day before.
std::string ago_words(std::uint64_t s) {
    if (s < 60) return "just now";
    if (s < 3600) return plural(s / 60, "minute", s < 120) + " ago";
    if (s < 86400) return plural(s / 3600, "hour", s < 7200) + " ago";
    if (s < 172800) return "yesterday";
    return std::to_string(s / 86400) + " days ago";
}

// Takes the seconds still to go, with the same limits as ago_words; "tomorrow" likewise means 24
// to 48 hours ahead.
std::string until_words(std::uint64_t s) {
    if (s < 60) return "any minute now";
    if (s < 3600) return "in " + plural(s / 60, "minute", s < 120);
    if (s < 86400) return "in " + plural(s / 3600, "hour", s < 7200);
    if (s < 172800) return "tomorrow";
    return "in " + std::to_string(s / 86400) + " days";
}

// Hours are the largest unit, so 90000 seconds are "25 hours". Beyond the first minute the
// leftover seconds are dropped: 3661 gives "1 hour 1 minute".
std::string duration_words(std::uint64_t s) {
    if (s < 60) return plural(s, "second", s == 1);
    if (s < 3600) return plural(s / 60, "minute", s < 120);
    std::string out = plural(s / 3600, "hour", s < 7200);
    std::uint64_t rest = s % 3600;
    if (rest >= 60) out += ' ' + plural(rest / 60, "minute", rest < 120);
    return out;
}

// Reads the bytes from start up to, but not including, end as a whole number with at most one
// sign. A slice that is empty, runs past the text or would cut a UTF-8 character in two is
// refused.
std::optional<std::int64_t> parse_i64_slice(std::string_view text, std::size_t start, std::size_t end) {
    if (start >= end || end > text.size()) return std::nullopt;
    if (is_continuation(static_cast<unsigned char>(text[start]))) return std::nullopt;
    if (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) return std::nullopt;
    std::string_view s = text.substr(start, end - start);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests before multiplying, because signed overflow is undefined. The division rounds
        // toward zero, which gives the exact limit: at v = -922337203685477580 a digit 8 still
        // fits and gives INT64_MIN, while a 9 is refused.
        if (v < (INT64_MIN + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so negating it would overflow.
        if (v == INT64_MIN) return std::nullopt;
        v = -v;
    }
    return v;
}

// Takes either a plain count of seconds or a date and time at fixed positions, read as UTC.
// "86410" and "1970-01-02T00:00:10Z" give the same moment.
std::optional<std::uint64_t> parse_stored_time(std::string_view text) {
    std::string_view t = text::trim(text);
    if (t.empty()) return std::nullopt;
    if (auto plain = text::read_plus_u64(t)) return plain;
    // The length is tested first: 19 bytes cover every position indexed here and the seconds,
    // which end at 19.
    if (t.size() > 18 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':') {
        auto year = parse_i64_slice(t, 0, 4);
        auto month = parse_i64_slice(t, 5, 7);
        auto day = parse_i64_slice(t, 8, 10);
        auto hour = parse_i64_slice(t, 11, 13);
        auto minute = parse_i64_slice(t, 14, 16);
        auto second = parse_i64_slice(t, 17, 19);
        if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
        // The month and day must be in range before they are cast to unsigned below. Second 60
        // admits a leap second, which counts as the first second of the next minute.
        if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 ||
            *minute < 0 || *minute > 59 || *second < 0 || *second > 60)
            return std::nullopt;
        std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
        std::int64_t when = days * 86400 + *hour * 3600 + *minute * 60 + *second;
        // The result is unsigned, so a moment before 1970 cannot be given.
        if (when < 0) return std::nullopt;
        return static_cast<std::uint64_t>(when);
    }
    return std::nullopt;
}

// Needs no upper limit, unlike the local forms: dividing by 86400 first leaves a day number that
// fits the signed type for every input. 86399 gives 1970-01-01T23:59:59Z.
std::string utc_stamp(std::uint64_t time) {
    std::uint64_t days = time / 86400;
    std::uint64_t rest = time % 86400;
    Civil c = civil_from_days(static_cast<std::int64_t>(days));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%sT%02u:%02u:%02uZ", date_text(c).c_str(),
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
                  static_cast<unsigned>(rest % 60));
    return buf;
}

// A plain number becomes a stamp; other text is handed back as it came, with no check that it is a
// time.
std::string stored_time_text(std::string_view text) {
    if (auto t = text::read_plus_u64(text)) return utc_stamp(*t);
    return std::string(text);
}

std::string now_utc_stamp(const Clock& clock) {
    std::int64_t now = clock.seconds_since_1970();
    // A clock set before 1970 gives the stamp of second 0, as the cast would turn a negative value
    // into a huge one.
    return utc_stamp(now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

std::string group_digits(std::int64_t n) {
    // Negating INT64_MIN would overflow, so the magnitude is taken by unsigned subtraction, which
    // wraps to the right value.
    std::uint64_t a = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string digits = std::to_string(a);
    std::string out;
    if (n < 0) out += '-';
    for (std::size_t i = 0; i < digits.size(); ++i) {
        std::size_t after = digits.size() - i;
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three: 1234567 gets them at i = 1 and i = 4.
        if (i > 0 && after % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) { return days_of(y, m, d); }

// The inverse of days_of, on the same March-based year. Day 59 becomes 719527, which gives era 4,
// doe 135139, yoe 370 and doy 0, so mp is 0 and the date is 1970-03-01.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The divisions take out the leap days passed so far, so that dividing by 365 gives the right
    // year at its edges too.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// No value, a blank one and "local" in any case mean the machine's zone. locate_zone throws for a
// name it does not know, which the catch turns into the refusal below.
Worded<DisplayZone> parse_time_zone(std::optional<std::string_view> value) {
    if (!value) return DisplayZone::machine();
    std::string_view v = text::trim(*value);
    if (v.empty() || text::ascii_lower(v) == "local") return DisplayZone::machine();
    try {
        if (const date::time_zone* z = date::locate_zone(v)) {
            // On a system that finds zone files without regard to case, "europe/london"
            // would find Europe/London: the name must be given as the database spells it.
            // (A link may answer its target, whose name differs in more than case.)
            bool case_only = z->name() != v && text::ascii_lower(z->name()) == text::ascii_lower(v);
            if (!case_only) return DisplayZone(z, std::string(v));
        }
    } catch (const std::exception&) {
        // Not a zone of the database.
    }
    return tl::unexpected(std::string(v) +
                          " is not a time zone name.  They look like Pacific/Honolulu, "
                          "America/New_York or Europe/London - the IANA names; leave it blank for "
                          "this machine's own zone.");
}

// The value is parsed before the shared pointer is touched, so a refused name changes nothing.
// Only the first zone settled is kept: when one is already there, the new one is deleted and the
// call still succeeds.
Worded<void> set_time_zone(std::optional<std::string_view> value) {
    auto zone = parse_time_zone(value);
    if (!zone) return tl::unexpected(zone.error());
    auto* fresh = new DisplayZone(std::move(*zone));
    const DisplayZone* expected = nullptr;
    if (!g_zone.compare_exchange_strong(expected, fresh)) delete fresh;
    return {};
}

// Threads may race to settle the zone. One exchange wins; a loser deletes its own object and
// returns the winner's, which the failed exchange has written into expected.
const DisplayZone& display_zone() {
    if (const DisplayZone* z = g_zone.load(std::memory_order_acquire)) return *z;
    auto* fresh = new DisplayZone(DisplayZone::machine());
    const DisplayZone* expected = nullptr;
    if (g_zone.compare_exchange_strong(expected, fresh)) return *fresh;
    delete fresh;
    return *expected;
}

std::string local_time_text(std::uint64_t time, const DisplayZone& zone) {
    // Past the range of the date facilities the moment is shown in UTC, which needs no zone.
    if (time > kLastShownTime) return utc_stamp(time);
    LocalParts p = local_parts(time, zone);
    char buf[64];
    std::snprintf(buf, sizeof buf, " %02u:%02u:%02u ", p.hour, p.minute, p.second);
    return date_text(p.civil) + buf + p.zone_text;
}

std::string local_time_text(std::uint64_t time) { return local_time_text(time, display_zone()); }

LocalClock local_clock(std::uint64_t time, const DisplayZone& zone) {
    // A time out of range is replaced by second 0, since the fields have no UTC stamp to fall back
    // on.
    if (time > kLastShownTime) time = 0;
    LocalParts p = local_parts(time, zone);
    return LocalClock{date_text(p.civil), p.hour, p.minute, p.weekday};
}

LocalClock local_clock(std::uint64_t time) { return local_clock(time, display_zone()); }

// Text that is no time is returned unchanged. A moment still to come, or a clock before 1970,
// leaves the span at 0, so the words are "just now" and the subtraction cannot wrap.
std::string stamp_with_ago(std::string_view text, const DisplayZone& zone, const Clock& clock) {
    auto when = parse_stored_time(text);
    if (!when) return std::string(text);
    std::int64_t now = clock.seconds_since_1970();
    std::uint64_t span = 0;
    if (now >= 0 && static_cast<std::uint64_t>(now) > *when) span = static_cast<std::uint64_t>(now) - *when;
    return local_time_text(*when, zone) + " (" + ago_words(span) + ")";
}

std::string stamp_with_ago(std::string_view text) {
    return stamp_with_ago(text, display_zone(), SystemClock::instance());
}

}  // namespace ostrel::time_words
