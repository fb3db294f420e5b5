/*
 * Turns summary letters into text: one as a complete MIME message with a plain and an HTML part,
 * or a list of them as JSON. The JSON goes through the field mapping below, while the message is
 * put together by hand from folded header values and CRLF lines. letter_eml takes its time from
 * the caller and reads no clock, so the same arguments give the same bytes.
 */
#include <fmt/format.h>

#include "json/json.h"
#include "letters/letters.h"
#include "time_words/time_words.h"

namespace ostrel::summary {

// Sits in the namespace of Letter, where argument-dependent lookup on the tag can find it. The
// quoted names are the member names in the JSON, so renaming one changes what its readers see.
constexpr auto json_record(json::Tag<Letter>) {
    using namespace ostrel::json;
    return record("Letter", required("account_id", &Letter::account_id), required("account", &Letter::account),
                  optional("to", &Letter::to), required("subject", &Letter::subject), required("body", &Letter::body),
                  required("html", &Letter::html), required("attention", &Letter::attention),
                  required("report", &Letter::report), required("report_html", &Letter::report_html),
                  required("standing", &Letter::standing), required("date", &Letter::date));
}

}  // namespace ostrel::summary

namespace ostrel::letters {

std::string mail_date_text(std::uint64_t time) {
    // Starts with Thursday because 1 January 1970, day 0, was one; the remainder by seven then
    // indexes it directly.
    static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::uint64_t days = time / 86400, secs = time % 86400;
    const auto civil = time_words::civil_from_days(static_cast<std::int64_t>(days));
    // The time 90061 is day 1 and 3661 seconds, giving "Fri, 2 Jan 1970 01:01:01 +0000". Months
    // count from 1, hence the subtraction for the table.
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kDays[days % 7], civil.day, kMonths[civil.month - 1],
                       civil.year, secs / 3600, secs / 60 % 60, secs % 60);
}

namespace {

// A header value as written: a line break that came from a name or label becomes a space,
// so it can never start a header of its own.
std::string header_value(std::string_view v) {
    std::string out(v);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

// Ends each line in CRLF, whether it came with LF, CRLF or, as the last one, no break at all:
// "a\nb" becomes "a\r\nb\r\n". Blank lines are kept, and an empty text adds nothing.
void put_lines(std::string& out, std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Without this a line that already ended in CRLF would come out with two CRs.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += line;
        out += "\r\n";
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace

std::string letter_eml(const Letter& letter, std::string_view from, std::uint64_t time) {
    // Up to 16 ASCII letters and digits of the account id, so nothing in it can break the quoted
    // boundary. The boundary comes to 46 characters at most, within the 70 that MIME allows.
    std::string id;
    for (char c : letter.account_id) {
        if (id.size() == 16) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) id += c;
    }
    const std::string boundary = fmt::format("=_ostrel_{}_{}", time, id);
    std::string out;
    out += "From: " + header_value(from) + "\r\n";
    if (letter.to) out += "To: " + header_value(*letter.to) + "\r\n";
    out += "Subject: " + header_value(letter.subject) + "\r\n";
    out += "Date: " + mail_date_text(time) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
    out += "X-Ostrel-Account: " + header_value(letter.account_id) + "\r\n";
    // The empty line ends the headers; anything added after it would be read as body.
    out += "\r\n";
    // The plain part goes first because multipart/alternative lists its parts from the simplest to
    // the preferred one.
    out += "--" + boundary + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    put_lines(out, letter.body);
    out += "--" + boundary + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n\r\n";
    put_lines(out, letter.html);
    out += "--" + boundary + "--\r\n";
    return out;
}

std::string letters_json(const std::vector<Letter>& letters) { return json::write_pretty(letters); }

std::string archive_currency_words(const ContactSummary& s) {
    // Must come first: with a total of 0, fresh is 0 as well, and the next test would call that up
    // to date.
    if (s.total == 0 || !s.known) return "Never backed up";
    if (s.fresh == s.total) return "Up to date";
    if (s.fresh != 0) return fmt::format("{} of {} up to date", s.fresh, s.total);
    return "Behind - newest run " + time_words::ago_words(s.freshest);
}

}  // namespace ostrel::letters
