/*
 * Turns weekday words into a DaySet and back into text, in a short form to keep and a long one to
 * read. parse_days lowers the input, splits it and ORs the bits of each word together, so order
 * and repeats make no difference. What days_text writes for a non-empty set, parse_days reads back
 * as the same set.
 */
#include "schedule/schedule.h"

#include <array>
#include <cstdio>
#include <vector>

#include "text/case.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::schedule {

namespace {

// The index is the bit number in DaySet, so both tables must stay Sunday first. These words are
// lower case because they are compared with lowered input.
constexpr std::array<std::string_view, 7> kShort = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// Words split at white space, commas and semicolons; empty words dropped.
std::vector<std::string_view> words_of(std::string_view t) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < t.size()) {
        // The start of the separator, kept because next_code_point moves i past it. In "mon, fri"
        // the comma at 3 ends "mon"; the space at 4 equals start, so no empty word is added.
        std::size_t at = i;
        char32_t cp = text::next_code_point(t, i);
        if (cp == ',' || cp == ';' || text::is_white_space(cp)) {
            if (at > start) words.push_back(t.substr(start, at - start));
            start = i;
        }
    }
    if (t.size() > start) words.push_back(t.substr(start));
    return words;
}

}  // namespace

Worded<DaySet> parse_days(std::string_view input) {
    // The words are views into this string, so it has to outlive the loop.
    const std::string lowered = text::lower(text::trim(input));
    std::uint8_t bits = 0;
    for (std::string_view w : words_of(lowered)) {
        if (w == "all" || w == "daily" || w == "every" || w == "everyday") {
            bits |= DaySet::every_day().bits;
        } else if (w == "weekday" || w == "weekdays") {
            bits |= DaySet::working_week().bits;
        } else if (w == "weekend" || w == "weekends") {
            bits |= DaySet::weekend().bits;
        } else if (w == "day" || w == "days" || w == "and") {
            // Passed over: "every day", "mon and fri".
        } else {
            bool named = false;
            if (w.size() >= 3) {
                // Three letters decide: "tue", "tues" and "tuesdays" all set bit 2. "mon, wed,
                // fri" gives 2 + 8 + 32 = 42.
                for (std::size_t d = 0; d < kShort.size(); ++d) {
                    if (w.substr(0, 3) == kShort[d]) {
                        bits |= static_cast<std::uint8_t>(1U << d);
                        named = true;
                        break;
                    }
                }
            }
            if (!named)
                return tl::unexpected(text::quote(w) +
                                      " is not a day; write the days, as mon, wed, fri - or daily");
        }
    }
    // Reached by blank input and by words that are only passed over, such as "and".
    if (bits == 0) return tl::unexpected(std::string("names no day; write the days, as mon, wed, fri - or daily"));
    return DaySet{bits};
}

std::string days_text(DaySet days) {
    if (days.is_daily()) return "daily";
    std::string out;
    for (unsigned d = 0; d < 7; ++d) {
        if (!days.has(d)) continue;
        if (!out.empty()) out += ", ";
        out += kShort[d];
    }
    return out;
}

std::string schedule_words(const Schedule& s) {
    // Must come first: with no names, the last branch below would call back() on an empty vector.
    if (s.days.empty()) return "on no day";
    char time[32];
    std::snprintf(time, sizeof time, "%02u:%02u", s.hour, s.minute);
    if (s.days.is_daily()) return std::string("every day at ") + time;
    std::vector<std::string> names;
    for (unsigned d = 0; d < 7; ++d)
        if (s.days.has(d)) names.push_back(std::string(kLong[d]) + "s");
    std::string out;
    if (names.size() == 1) {
        out = names[0];
    } else if (names.size() == 2) {
        out = names[0] + " and " + names[1];
    } else {
        // Stops before the last name, which follows "and": three days read "Mondays, Wednesdays,
        // and Fridays", while two are joined without a comma.
        for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
        out += "and " + names.back();
    }
    return out + " at " + time;
}

}  // namespace ostrel::schedule
