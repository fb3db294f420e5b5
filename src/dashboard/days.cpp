/*
 * Turns the daily history into the dashboard's HTML: a sentence of averages, an SVG chart and a
 * table. render_day_by_day drives it and calls render_day_chart once there are two rows to
 * compare. Both expect the rows newest first, taking front() as the newest day and back() as the
 * oldest. day_number makes a date into a count of days, so that subtracting two of them gives the
 * days between. The functions share no state; each builds its text from its arguments.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "dashboard/dashboard.h"
#include "text/html.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::dashboard {

using text::escape_html;
using text::size_words;

// Each step drops the smaller unit instead of rounding: 3,725 seconds gives "1h 2m" and 90,000
// gives "1d 1h".
std::string short_duration(std::uint64_t s) {
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m", s / 60);
    if (s < 86400) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
    return fmt::format("{}d {}h", s / 86400, s % 86400 / 3600);
}

namespace {

// A decimal part with an optional sign; anything else counts 0.
std::int64_t part_number(std::string_view p) {
    std::size_t i = 0;
    bool negative = false;
    if (i < p.size() && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    // An empty part and a lone sign both end here as 0.
    if (i == p.size()) return 0;
    std::int64_t n = 0;
    for (; i < p.size(); ++i) {
        if (p[i] < '0' || p[i] > '9') return 0;
        // Tested before the multiplication, so n stays at or below 1,000,000,009 and the day
        // arithmetic built on it cannot overflow.
        if (n > 100'000'000) return 0;
        n = n * 10 + (p[i] - '0');
    }
    return negative ? -n : n;
}

// C++ division truncates towards zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 400 gives 0, and this gives -1. Years before 0 need that to land in the right
// 400-year era.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

// Days since 1970-01-01 in the Gregorian calendar, by arithmetic alone. A missing month or day
// counts as 1, an unreadable part as 0, and neither is checked against its range. For 1970-01-01,
// yy is 1969, era 4, yoe 369 and doy 306: 584,388 + 134,685 + 92 - 3 + 306 - 719,468 = 0.
std::int64_t day_number(std::string_view day) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        auto dash = day.find('-', pos);
        // One part is pushed even for an empty text, so parts[0] below exists. Parts after the
        // third are ignored.
        parts.push_back(day.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
        if (dash == std::string_view::npos) break;
        pos = dash + 1;
    }
    std::int64_t y = part_number(parts[0]);
    std::int64_t m = parts.size() > 1 ? part_number(parts[1]) : 1;
    std::int64_t d = parts.size() > 2 ? part_number(parts[2]) : 1;
    // The year is counted from March, which puts the leap day at its very end; January and
    // February belong to the year before.
    std::int64_t yy = m < 3 ? y - 1 : y;
    std::int64_t era = floor_div(yy, 400);
    std::int64_t yoe = yy - era * 400;
    // The 153 / 5 term gives the days before a month counted from March: 0 for March, 31 for
    // April, 61 for May.
    std::int64_t doy = (153 * (m < 3 ? m + 9 : m - 3) + 2) / 5 + d - 1;
    std::int64_t n = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    // Dates before 1970 all become 0, so differences between them are lost.
    return n < 0 ? 0 : n;
}

// Rounds to the nearest unit: 60 days is 75 / 30, "about 2 months", and 730 is 912 / 365, "about 2
// years". Both branches start at 2, so only days need a singular.
std::string time_to_full_words(std::uint64_t n) {
    if (n < 60) return fmt::format("about {} day{}", n, n == 1 ? "" : "s");
    if (n < 730) return fmt::format("about {} months", (n + 15) / 30);
    if (n < 1825) return fmt::format("about {} years", (n + 182) / 365);
    return "five years or more";
}

std::string render_day_chart(const std::vector<DailyRow>& rows) {
    if (rows.size() < 2) return {};
    std::vector<std::pair<std::int64_t, const DailyRow*>> pts;
    for (const auto& r : rows) pts.emplace_back(day_number(r.day), &r);
    // The path has to run from left to right, and front and back then give the range. Rows of the
    // same day keep their order.
    std::stable_sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t min = pts.front().first, max = pts.back().first;
    // With every row on one day the span would be 0, and the divisions below need at least 1.
    double span = max == min ? 1.0 : static_cast<double>(max - min);
    // One day's share of the 644 units, divided by 2.4, leaves room for two bars and a gap. A span
    // of 30 days gives about 8.9; a span of 10 gives 26.8, cut to 14.
    double w = std::clamp(644.0 / span / 2.4, 2.0, 14.0);
    // The inset of w at both ends keeps the first and last pairs of bars within 64 to 708.
    auto x = [&](std::int64_t day) { return 64 + w + (644 - 2 * w) * static_cast<double>(day - min) / span; };

    std::int64_t top = 0, top2 = 0;
    for (const auto& [d, r] : pts) {
        top = std::max(top, r->bytes);
        top2 = std::max({top2, r->bytes_in, r->bytes_out});
    }
    // Keeps the scales from dividing by zero when every figure is 0.
    if (top < 2) top = 1;
    if (top2 < 2) top2 = 1;
    std::string line;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // SVG's y grows downwards: 0 lies on the axis at 114, the largest value at 22, half of it
        // at 68.
        double y = 114 - 92.0 * static_cast<double>(pts[i].second->bytes) / static_cast<double>(top);
        line += (i == 0 ? "M" : " L") + one_decimal(x(pts[i].first)) + "," + one_decimal(y);
    }
    std::string area = line + " L" + one_decimal(x(max)) + "," + one_decimal(114.0) + " L" + one_decimal(64 + w) + "," +
                       one_decimal(114.0) + " Z";
    std::string bars;
    for (const auto& [d, r] : pts) {
        // Both bars use the one scale top2, so their heights compare. Received stands left of the
        // day's x and served right of it.
        double hin = 52.0 * static_cast<double>(r->bytes_in) / static_cast<double>(top2);
        double hout = 52.0 * static_cast<double>(r->bytes_out) / static_cast<double>(top2);
        bars += fmt::format("<rect class=\"in\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>", one_decimal(x(d) - w),
                            one_decimal(204 - hin), one_decimal(w), one_decimal(hin));
        bars += fmt::format("<rect class=\"out\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>", one_decimal(x(d)),
                            one_decimal(204 - hout), one_decimal(w), one_decimal(hout));
    }
    const std::string nl = "\n         ";
    std::string out = "<svg class=\"chart\" viewBox=\"0 0 720 222\" xmlns=\"http://www.w3.org/2000/svg\">";
    out += nl + "<text x=\"64\" y=\"12\" class=\"title\">Stored</text>";
    out += nl + "<text x=\"58\" y=\"26\" class=\"tick\" text-anchor=\"end\">" + escape_html(size_words(top)) + "</text>";
    out += nl + "<text x=\"58\" y=\"114\" class=\"tick\" text-anchor=\"end\">0</text>";
    out += nl + "<line class=\"axis\" x1=\"64\" y1=\"114.0\" x2=\"708.0\" y2=\"114.0\"/>";
    out += nl + "<path class=\"area\" d=\"" + area + "\"/><path class=\"stored\" d=\"" + line + "\"/>";
    out += nl + "<text x=\"64\" y=\"134\" class=\"title\">Received <tspan class=\"legend-in\">&#9632;</tspan> and served "
                "<tspan class=\"legend-out\">&#9632;</tspan> each day</text>";
    out += nl + "<text x=\"58\" y=\"156\" class=\"tick\" text-anchor=\"end\">" + escape_html(size_words(top2)) +
           "</text>";
    out += nl + "<line class=\"axis\" x1=\"64\" y1=\"204.0\" x2=\"708.0\" y2=\"204.0\"/>";
    out += nl + bars;
    // These labels come from the rows as passed, not from the sorted points, so they match the
    // axis only when the rows are newest first.
    out += nl + "<text x=\"64\" y=\"218\" class=\"tick\">" + escape_html(rows.back().day) +
           "</text><text x=\"708.0\" y=\"218\" class=\"tick\" text-anchor=\"end\">" + escape_html(rows.front().day) +
           "</text>";
    out += nl + "</svg>\n";
    return out;
}

std::string render_day_by_day(const std::vector<DailyRow>& rows) {
    if (rows.empty())
        return "<p>The store writes one row a day of what it holds, starting an hour after it starts.  Nothing "
               "yet.</p>\n";
    std::string out;
    if (rows.size() >= 2) {
        const auto& newest = rows.front();
        const auto& oldest = rows.back();
        std::int64_t diff = std::max<std::int64_t>(0, day_number(newest.day) - day_number(oldest.day));
        // Rows of the same day, or in the wrong order, count as one day, which keeps the division
        // below valid.
        std::int64_t span = diff == 0 ? 1 : diff;
        std::int64_t growth = (newest.bytes - oldest.bytes) / span;
        std::int64_t in = 0, served = 0;
        for (const auto& r : rows) {
            in += r.bytes_in;
            served += r.bytes_out;
        }
        // Traffic is averaged over the rows, while growth is spread over the days between first
        // and last: 11 daily rows divide by 11 and by 10.
        auto n = static_cast<std::int64_t>(rows.size());
        std::string text = fmt::format(
            "Over the last {} day{}, stored grew by {} a day; the store received {} and served {} a day", span,
            diff >= 2 ? "s" : "", size_words(growth), size_words(in / n), size_words(served / n));
        // Only a growing store gets a forecast, which also rules out dividing by zero. 500 GB free
        // at 10 GB a day reads "about 50 days".
        if (growth > 0 && newest.free_bytes)
            text += "; at that rate the volume is full in " +
                    time_to_full_words(static_cast<std::uint64_t>(std::max<std::int64_t>(0, *newest.free_bytes) / growth));
        out += "<p>" + escape_html(text) + ".</p>\n";
        out += render_day_chart(rows);
    }
    out += "<table>\n<tr><th>Day</th><th>Stored</th><th>Chunks</th><th>Archives</th><th>Runs</th><th>Computers</th>"
           "<th>Accounts</th><th>Received</th><th>Served</th><th>Free</th></tr>\n";
    for (const auto& r : rows)
        out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}"
                           "</td><td>{}</td><td>{}</td></tr>\n",
                           escape_html(r.day), size_words(r.bytes), time_words::group_digits(r.chunks),
                           time_words::group_digits(r.archives), time_words::group_digits(r.runs),
                           time_words::group_digits(r.computers), time_words::group_digits(r.accounts),
                           size_words(r.bytes_in), size_words(r.bytes_out),
                           r.free_bytes ? size_words(*r.free_bytes) : std::string());
    out += "</table>\n";
    return out;
}

}  // namespace ostrel::dashboard
