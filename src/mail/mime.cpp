// The MIME writer. Every line it writes ends with CRLF and holds at most 998 bytes; header
// values that came from outside never bring a line break of their own (see mail.h).

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "mail/mail.h"
#include "time_words/time_words.h"

namespace ostrel::mail {

namespace {

constexpr std::size_t kLongestLine = 998;
constexpr std::string_view kCrlf = "\r\n";

std::string base64(std::string_view in) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool has_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// Text with every line end (CRLF, LF or a lone CR) made CRLF.
std::string crlf_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += kCrlf;
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (s[i] == '\n') {
            out += kCrlf;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::size_t longest_line(std::string_view crlf) {
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start <= crlf.size()) {
        std::size_t end = crlf.find(kCrlf, start);
        if (end == std::string_view::npos) end = crlf.size();
        longest = std::max(longest, end - start);
        start = end + 2;
    }
    return longest;
}

bool needs_encoding(unsigned char c) { return c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7f; }

// Quoted-printable of CRLF text: lines of at most 76 characters, soft breaks between.
std::string quoted_printable(std::string_view crlf) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t start = 0;
    while (start < crlf.size()) {
        std::size_t end = crlf.find(kCrlf, start);
        bool last = end == std::string_view::npos;
        if (last) end = crlf.size();
        std::string_view line = crlf.substr(start, end - start);
        std::size_t width = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            bool at_end = i + 1 == line.size();
            std::string token;
            if ((c == ' ' || c == '\t') && !at_end) token = std::string(1, static_cast<char>(c));
            else if (c == '=' || c == ' ' || c == '\t' || needs_encoding(c)) {
                token = {'=', hex[c >> 4], hex[c & 15]};
            } else {
                token = std::string(1, static_cast<char>(c));
            }
            if (width + token.size() > 75) {
                out += "=\r\n";
                width = 0;
            }
            out += token;
            width += token.size();
        }
        if (!last) out += kCrlf;
        start = end + 2;
    }
    return out;
}

std::string base64_lines(std::string_view bytes) {
    std::string b = base64(bytes);
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 76) {
        out += b.substr(i, 76);
        out += kCrlf;
    }
    return out;
}

struct Encoded {
    std::string_view encoding;
    std::string body;  // ends with CRLF
};

// Picks the lightest encoding that keeps the part's bytes and the line limit: 7bit for plain
// ASCII, 8bit when asked for raw UTF-8, else quoted-printable for mostly-ASCII text and base64
// for the rest. `boundary` must not appear in an unencoded part.
Encoded encode_part(std::string_view content, bool raw_utf8, std::string_view boundary) {
    std::string crlf = crlf_lines(content);
    if (crlf.empty() || !crlf.ends_with(kCrlf)) crlf += kCrlf;
    std::size_t odd = 0;
    bool control = false;
    for (unsigned char c : crlf) {
        if (c >= 0x80) ++odd;
        else if (needs_encoding(c) && c != '\r' && c != '\n') control = true;
    }
    bool fits = longest_line(crlf) <= kLongestLine;
    bool clash = !boundary.empty() && crlf.find(boundary) != std::string::npos;
    if (fits && !control && !clash) {
        if (odd == 0) return {"7bit", std::move(crlf)};
        if (raw_utf8) return {"8bit", std::move(crlf)};
    }
    if (!control && odd * 3 <= crlf.size()) {
        std::string qp = quoted_printable(crlf);
        return {"quoted-printable", std::move(qp)};
    }
    // Text goes into base64 in its canonical form, CRLF line ends included.
    return {"base64", base64_lines(crlf)};
}

// A display name or subject as RFC 2047 encoded words of whole UTF-8 characters, each word at
// most 75 characters, joined by folding white space. A line holding encoded words may not pass
// 76 characters, so the first word shares its line with what `lead` characters came before it.
std::string encoded_words(std::string_view text, std::size_t lead = 0) {
    // A word is "=?utf-8?b?" and "?=" around 4 characters for every 3 bytes.
    auto bytes_for = [](std::size_t room) -> std::size_t {
        return room >= 24 ? 3 * ((std::min<std::size_t>(room, 75) - 12) / 4) : 6;
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t most = bytes_for(out.empty() && lead < 76 ? 76 - lead : 75);
        std::size_t end = i;
        while (end < text.size()) {
            std::size_t next = end + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
            if (next - i > most) break;
            end = next;
        }
        if (end == i) end = i + 1;
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?";
        out += base64(text.substr(i, end - i));
        out += "?=";
        i = end;
    }
    return out;
}

bool plain_header_text(std::string_view s) {
    for (unsigned char c : s) {
        if (needs_encoding(c)) return false;
    }
    return s.find("=?") == std::string_view::npos;
}

// A header line "Name: value" of printable ASCII, folded before a blank where it would pass
// 78 characters.
std::string folded_header(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ": ";
    std::size_t width = out.size();
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t sp = value.find(' ', i + 1);
        if (sp == std::string_view::npos) sp = value.size();
        std::string_view word = value.substr(i, sp - i);
        if (width + word.size() > 78 && i > 0 && word.front() == ' ') {
            out += kCrlf;
            width = 0;
        }
        out += word;
        width += word.size();
        i = sp;
    }
    out += kCrlf;
    return out;
}

std::string header_text(std::string_view name, std::string_view value) {
    bool long_word = false;
    std::size_t run = 0;
    for (char c : value) {
        run = c == ' ' ? 0 : run + 1;
        if (run > 900) long_word = true;
    }
    if (plain_header_text(value) && !long_word) return folded_header(name, value);
    return std::string(name) + ": " + encoded_words(value, name.size() + 2) + std::string(kCrlf);
}

bool is_phrase_atom(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~ ").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string mailbox_text(const Mailbox& m) {
    if (m.name.empty()) return m.address;
    std::string name;
    if (!plain_header_text(m.name)) {
        name = encoded_words(m.name);
    } else if (std::all_of(m.name.begin(), m.name.end(), [](char c) { return is_phrase_atom(c); })) {
        name = m.name;
    } else {
        name = "\"";
        for (char c : m.name) {
            if (c == '"' || c == '\\') name += '\\';
            name += c;
        }
        name += '"';
    }
    return name + " <" + m.address + ">";
}

std::string domain_of(std::string_view address) {
    std::size_t at = address.rfind('@');
    std::string_view d = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
    if (d.empty() || d.front() == '[') return "ostrel-store";
    return std::string(d);
}

// A field name, printable and without a colon, short enough to leave its line room for a
// value: a longer one would make a line no mail server has to take.
bool is_header_name(std::string_view n) {
    if (n.empty() || n.size() > 76) return false;
    for (unsigned char c : n) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

}  // namespace

std::string date_header_text(std::int64_t t) {
    static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - day * 86400;
    time_words::Civil c = time_words::civil_from_days(day);
    std::int64_t weekday = ((day % 7) + 11) % 7;  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*s, %02u %.*s %04lld %02lld:%02lld:%02lld +0000",
                  static_cast<int>(days[weekday].size()), days[weekday].data(), c.day,
                  static_cast<int>(months[c.month - 1].size()), months[c.month - 1].data(),
                  static_cast<long long>(c.year), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs % 3600 / 60), static_cast<long long>(secs % 60));
    return buf;
}

Worded<std::string> write_message(const Message& m) {
    for (const Mailbox* box : {&m.from, &m.to}) {
        if (has_line_break(box->name) || has_line_break(box->address)) {
            return tl::unexpected(std::string("a mailbox holds a line break"));
        }
    }
    for (const auto& [name, value] : m.extra_headers) {
        if (!is_header_name(name)) return tl::unexpected("\"" + name + "\" is not a header name");
        if (has_line_break(value)) return tl::unexpected("the header " + name + " holds a line break");
    }
    for (char c : m.unique) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return tl::unexpected(std::string("the message's id must be letters and digits"));
        }
    }
    // The id is also the boundary's tail, and a boundary holds at most 70 characters.
    if (m.unique.size() > 68) return tl::unexpected(std::string("the message's id is longer than 68 characters"));
    // A subject's line breaks become blanks: a subject is one line whatever it was made from.
    std::string subject = m.subject;
    for (char& c : subject) {
        if (c == '\r' || c == '\n') c = ' ';
    }

    std::string out;
    for (auto [name, box] : {std::pair{"From", &m.from}, std::pair{"To", &m.to}}) {
        // The mailbox is already in header form: encoded words or a quoted name, then <address>.
        std::string line = std::string(name) + ": " + mailbox_text(*box);
        std::size_t last_break = line.rfind('\n');
        std::size_t last_line = last_break == std::string::npos ? line.size() : line.size() - last_break - 1;
        if (last_line > kLongestLine) {
            return tl::unexpected(std::string("the address ") + box->address + " is too long for a header");
        }
        out += line + std::string(kCrlf);
    }
    out += header_text("Subject", subject);
    out += "Date: " + date_header_text(m.date) + std::string(kCrlf);
    std::string id_line = "Message-ID: <" + m.unique + "@" + domain_of(m.from.address) + ">";
    if (id_line.size() > kLongestLine) {
        return tl::unexpected(std::string("the address ") + m.from.address + " is too long for a header");
    }
    out += id_line + std::string(kCrlf);
    for (const auto& [name, value] : m.extra_headers) out += header_text(name, value);
    out += "MIME-Version: 1.0\r\n";
    if (!m.html) {
        Encoded part = encode_part(m.text, m.raw_utf8, {});
        out += "Content-Type: text/plain; charset=utf-8\r\n";
        out += "Content-Transfer-Encoding: " + std::string(part.encoding) + "\r\n\r\n";
        out += part.body;
        return out;
    }
    std::string boundary = "=_" + m.unique;
    out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
    Encoded text_part = encode_part(m.text, m.raw_utf8, boundary);
    Encoded html_part = encode_part(*m.html, m.raw_utf8, boundary);
    for (auto [type, part] : {std::pair{"text/plain", &text_part}, std::pair{"text/html", &html_part}}) {
        out += "--" + boundary + "\r\n";
        out += std::string("Content-Type: ") + type + "; charset=utf-8\r\n";
        out += "Content-Transfer-Encoding: " + std::string(part->encoding) + "\r\n\r\n";
        out += part->body;
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace ostrel::mail
