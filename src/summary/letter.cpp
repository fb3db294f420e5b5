/*
 * Turns a letter into its final subject, plain text and HTML, and holds the schedule on which
 * letters go out. render_letter fills the same wording twice, once with the text report and once
 * with a marker in its place; html_letter_document then swaps the marker for the ready-made HTML
 * report. The schedule is shared by the whole process behind a lock.
 */
#include <mutex>

#include <fmt/format.h>

#include "notify/notifier.h"
#include "summary/summary.h"
#include "text/html.h"
#include "text/unicode.h"

namespace ostrel::summary {

namespace {

// Removes line feeds alone. Three in a row leave one at the front of the next piece, as "a\n\n\nb"
// splits into "a" and "\nb".
std::string_view trim_line_feeds(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

std::string with_breaks(std::string_view s) {
    // Escaping comes first, or the break tags added below would be escaped too.
    std::string escaped = text::escape_html(s);
    std::string out;
    out.reserve(escaped.size());
    for (char c : escaped) {
        if (c == '\n') out += "<br>\n";
        else out += c;
    }
    return out;
}

}  // namespace

std::string html_letter_document(std::string_view body, std::string_view report_html) {
    std::string out =
        "<!DOCTYPE html>\n<html><body style=\"margin:0;padding:16px;font-family:-apple-system,'Segoe UI',Helvetica,"
        "Arial,sans-serif;font-size:14px;line-height:1.45;color:#222\">\n";
    std::string_view main = body;
    std::optional<std::string_view> footer;
    // The first such line parts body from footer, and the 5 skipped below is the length of this
    // separator.
    if (auto sep = body.find("\n-- \n"); sep != std::string_view::npos) {
        main = body.substr(0, sep);
        footer = body.substr(sep + 5);
    }
    std::size_t start = 0;
    // `start` may equal the size when the text ends in a blank line; the last piece is then empty
    // and is dropped.
    while (start <= main.size()) {
        std::size_t brk = main.find("\n\n", start);
        std::string_view piece =
            trim_line_feeds(main.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start));
        if (!piece.empty()) {
            // The marker must be a paragraph of its own. The report goes in unescaped because it
            // is already HTML, while other pieces are escaped.
            if (text::trim(piece) == kReportMarker) {
                out += report_html;
                out += '\n';
            } else {
                out += fmt::format("<p style=\"margin:10px 0\">{}</p>\n", with_breaks(piece));
            }
        }
        if (brk == std::string_view::npos) break;
        start = brk + 2;
    }
    if (footer) {
        out += fmt::format("<p style=\"margin:18px 0 0;color:#666;font-size:12px\">{}</p>\n",
                           with_breaks(text::trim(*footer)));
    }
    out += "</body></html>\n";
    return out;
}

// ---- the letter schedule

namespace {

// Lets the first set_letter_schedule call win; later calls change nothing.
std::once_flag schedule_once;
schedule::Schedule schedule_set{schedule::DaySet{2}, 7, 0};
// Still needed beside the once flag, as letter_schedule reads without going through it.
std::mutex schedule_lock;

}  // namespace

void set_letter_schedule(schedule::Schedule s) {
    std::call_once(schedule_once, [&] {
        std::lock_guard lock(schedule_lock);
        schedule_set = s;
    });
}

schedule::Schedule letter_schedule() {
    std::lock_guard lock(schedule_lock);
    return schedule_set;
}

std::string letter_frequency_words(const AccountMailRow& row, const schedule::Schedule& s) {
    // Words the given days at the row's own time, or at the store's hour and minute when the row
    // has none.
    auto at = [&](schedule::DaySet days) {
        schedule::Schedule w{days, s.hour, s.minute};
        if (row.at) {
            w.hour = row.at->hour;
            w.minute = row.at->minute;
        }
        return schedule::schedule_words(w);
    };
    switch (row.frequency) {
        case LetterFrequency::attention: return "only when something needs attention";
        case LetterFrequency::never: return "never";
        // Uses the store's schedule whole, so a time set on the row has no effect here.
        case LetterFrequency::store: return "on the store's schedule, " + schedule::schedule_words(s);
        case LetterFrequency::daily: return at(schedule::DaySet::every_day());
        case LetterFrequency::weekly: return at(schedule::DaySet{2});
        case LetterFrequency::schedule: return at(row.days.value_or(s.days));
    }
    // Reached for a value outside the listed cases.
    return "never";
}

// Needs letter.report and letter.report_html filled beforehand. `placeholders` should not hold
// "report", which is added here with a different value for each rendering.
void render_letter(Letter& letter, wording::MailKind kind, const wording::Pairs& placeholders) {
    wording::Pairs with_text = placeholders;
    with_text.emplace_back("report", letter.report);
    auto rendered = wording::render_wording(kind, with_text);
    letter.subject = std::move(rendered.subject);
    letter.body = std::move(rendered.body);

    wording::Pairs with_marker = placeholders;
    with_marker.emplace_back("report", kReportMarker);
    // Just the body of this second rendering is used; the subject stays that of the first.
    auto marked = wording::render_wording(kind, with_marker);
    letter.html = html_letter_document(marked.body, letter.report_html);
}

void render_account_letter(Letter& letter, std::string_view frequency_words) {
    const std::string store = notify::default_store_name();
    const std::string account = letter.account, date = letter.date, standing = letter.standing;
    render_letter(letter, wording::MailKind::account_letter,
                  {{"store", store},
                   {"account", account},
                   {"date", date},
                   {"standing", standing},
                   {"frequency", frequency_words}});
}

}  // namespace ostrel::summary
