// The MIME writer over fuzzed names, addresses, subjects and bodies. A message it writes
// parses as mail: CRLF line ends only, no line over 998 bytes, exactly the header fields the
// writer means (so no CR or LF from the input started one of its own), a subject and parts
// that decode back to what was given. A message it refuses is one with a line break where a
// header gets its value, or an id that is not letters and digits.
//
// Input: a byte of flags, then the pieces: from name, from address, to name, to address,
// subject, text, html, unique id, an extra header's name and value.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "mail/mail.h"

namespace {

using ostrel::mail::Message;

// Applies to names, addresses and extra values, where a break may be refused. The subject is left
// out of the refusal check, because check_message expects its breaks to become blanks.
bool has_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The form a decoded body is compared in: CRLF, a lone CR and a lone LF each become one CRLF, so
// "a\rb\n" gives "a\r\nb\r\n". Empty text gives a single CRLF.
std::string crlf_text(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += "\r\n";
            // Steps over the LF of a pair, or "\r\n" would come out as two line ends.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (s[i] == '\n') {
            out += "\r\n";
        } else {
            out += s[i];
        }
    }
    if (out.empty() || !out.ends_with("\r\n")) out += "\r\n";
    return out;
}

// Collects six bits a character and gives out a byte once eight are there. "TWE=" brings 19, 22
// and 4: after W the top eight of 12 bits are 77 (M), after E the next eight are 97 (a), and the
// two bits left over are dropped.
std::string unbase64(std::string_view s) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=' || c == '\r' || c == '\n') continue;
        std::size_t d = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
        FUZZ_CHECK(d != std::string_view::npos, "base64 holds only its alphabet");
        // Old bits run off the top of the unsigned value without harm, since at most the lowest 12
        // are still waiting to be read.
        v = v << 6 | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}
// Lower case gives -1, so an escape written "=3d" fails the check in unquote_printable.
int hexd(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
std::string unquote_printable(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '=') {
            out += s[i];
            continue;
        }
        // A soft line break has to be tested before the escape, as CR is no hex digit. For an = at
        // the very end, i + 1 equals the size, which substr allows, and the empty result goes on
        // to fail the check below.
        if (s.substr(i + 1, 2) == "\r\n") {
            i += 2;
            continue;
        }
        FUZZ_CHECK(i + 2 < s.size() && hexd(s[i + 1]) >= 0 && hexd(s[i + 2]) >= 0, "= in quoted-printable is an escape");
        // "=3D" gives 3 * 16 + 13 = 61, the = itself.
        out += static_cast<char>(hexd(s[i + 1]) * 16 + hexd(s[i + 2]));
        i += 2;
    }
    return out;
}

// A header value unfolded; encoded words decoded, the blanks between two of them dropped.
std::string header_value(std::string_view folded) {
    // Only the CRLF of a fold goes; the blank that begins the next line stays, so "a\r\n b" reads
    // "a b".
    std::string v;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        if (folded.substr(i, 2) == "\r\n") ++i;
        else v += folded[i];
    }
    if (!v.starts_with("=?utf-8?b?")) return v;
    std::string out;
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && v[i] == ' ') ++i;
        if (i == v.size()) break;
        FUZZ_CHECK(v.compare(i, 10, "=?utf-8?b?") == 0, "encoded words follow each other");
        // The search starts after the ten characters of the prefix, so the prefix's last ? cannot
        // be taken for the start of the closing "?=".
        std::size_t end = v.find("?=", i + 10);
        FUZZ_CHECK(end != std::string::npos, "an encoded word ends");
        // The 75 count the prefix and the closing "?=", which leaves 63 for base64: 15 whole
        // groups of four, or 45 bytes.
        FUZZ_CHECK(end + 2 - i <= 75, "an encoded word is at most 75 characters");
        out += unbase64(std::string_view(v).substr(i + 10, end - i - 10));
        i = end + 2;
    }
    return out;
}

// The value keeps its folds as CRLF and blank. header_value takes them out, so a value compared
// without it must stand on one line.
struct Field {
    std::string name, value;
};
// The header fields of a head (without its blank line), each unfolded.
std::vector<Field> fields_of(std::string_view head) {
    std::vector<Field> out;
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        FUZZ_CHECK(end != std::string_view::npos, "every header line ends with CRLF");
        std::string_view line = head.substr(at, end - at);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            FUZZ_CHECK(!out.empty(), "a folded line continues a field");
            out.back().value += "\r\n";
            out.back().value += line;
        } else {
            // The first ": " parts name from value; a later one belongs to the value.
            std::size_t colon = line.find(": ");
            FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "a header line is a name and a value");
            out.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
        }
        at = end + 2;
    }
    return out;
}

// Splits a message into its head and body at the first blank line.
std::pair<std::string_view, std::string_view> split(std::string_view m) {
    std::size_t blank = m.find("\r\n\r\n");
    FUZZ_CHECK(blank != std::string_view::npos, "a head ends with a blank line");
    // The head keeps the CRLF of its last line, which fields_of needs to find that line's end. "A:
    // b\r\n\r\nhi" has its blank at 4, so the head is the first 6 bytes and the body starts at 8.
    return {m.substr(0, blank + 2), m.substr(blank + 4)};
}

std::string decoded(const std::vector<Field>& fields, std::string_view body) {
    std::string encoding;
    for (const auto& f : fields)
        if (f.name == "Content-Transfer-Encoding") encoding = f.value;
    if (encoding == "base64") return unbase64(body);
    if (encoding == "quoted-printable") return unquote_printable(body);
    // A missing encoding header leaves the text empty and fails here too.
    FUZZ_CHECK(encoding == "7bit" || encoding == "8bit", "the encoding is one of the four");
    return std::string(body);
}

void check_message(const Message& m, const std::string& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r') FUZZ_CHECK(i + 1 < out.size() && out[i + 1] == '\n', "a CR only ends a line");
        if (out[i] == '\n') FUZZ_CHECK(i > 0 && out[i - 1] == '\r', "an LF only ends a line");
    }
    // With this proved, each find in the loop below succeeds and `at` stops exactly at the size.
    FUZZ_CHECK(out.ends_with("\r\n"), "the message ends with a line end");
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find("\r\n", at);
        FUZZ_CHECK(end - at <= 998, "no line is over 998 bytes");
        at = end + 2;
    }

    auto [head, body] = split(out);
    const std::vector<Field> fields = fields_of(head);
    // The order matters: the subject is read below as field 2, and the extra headers start at
    // field 5.
    std::vector<std::string> want{"From", "To", "Subject", "Date", "Message-ID"};
    for (const auto& [name, value] : m.extra_headers) want.push_back(name);
    want.insert(want.end(), {"MIME-Version", "Content-Type"});
    // With HTML the encoding is named in the head of each part instead.
    if (!m.html) want.push_back("Content-Transfer-Encoding");
    // Comes before the loop, which indexes `fields` by the size of `want`.
    FUZZ_CHECK(fields.size() == want.size(), "the head has the writer's fields and no more");
    for (std::size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(fields[i].name == want[i], "each field is in its place");

    std::string subject = m.subject;
    // CR and LF are replaced one by one, so a CRLF in the subject reads back as two blanks.
    for (char& c : subject)
        if (c == '\r' || c == '\n') c = ' ';
    FUZZ_CHECK(header_value(fields[2].value) == subject, "the subject reads back");
    for (std::size_t i = 0; i < m.extra_headers.size(); ++i)
        FUZZ_CHECK(header_value(fields[5 + i].value) == m.extra_headers[i].second, "an extra header reads back");

    if (!m.html) {
        FUZZ_CHECK(decoded(fields, body) == crlf_text(m.text), "the text reads back");
        return;
    }
    const std::string boundary = "=_" + m.unique;
    FUZZ_CHECK(fields[want.size() - 1].value == "multipart/alternative; boundary=\"" + boundary + "\"",
               "the alternatives name their boundary");
    const std::string delimiter = "--" + boundary + "\r\n";
    const std::string close = "--" + boundary + "--\r\n";
    FUZZ_CHECK(body.starts_with(delimiter) && body.ends_with(close), "the parts stand between boundaries");
    std::string_view inner = body.substr(delimiter.size(), body.size() - delimiter.size() - close.size());
    // The CRLF before the delimiter is matched here but kept with the first part, because
    // crlf_text expects a closing line end.
    std::size_t second = inner.find("\r\n" + delimiter);
    FUZZ_CHECK(second != std::string_view::npos, "the second part has its boundary");
    // If the first part held a whole delimiter line, it would be cut there, and this search would
    // then meet the true delimiter.
    FUZZ_CHECK(inner.find("--" + boundary, second + 2 + delimiter.size()) == std::string_view::npos,
               "no part holds the boundary");
    std::string_view parts[2] = {inner.substr(0, second + 2), inner.substr(second + 2 + delimiter.size())};
    const std::string* want_text[2] = {&m.text, &*m.html};
    for (int i = 0; i < 2; ++i) {
        auto [part_head, part_body] = split(parts[i]);
        FUZZ_CHECK(decoded(fields_of(part_head), part_body) == crlf_text(*want_text[i]), "each part reads back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrel::fuzz::Pieces in(data, size);
    const std::uint8_t flags = in.byte();
    Message m;
    // Braces evaluate their items from left to right, so the name takes its piece before the
    // address.
    m.from = {std::string(in.piece()), std::string(in.piece())};
    m.to = {std::string(in.piece()), std::string(in.piece())};
    m.subject = in.piece();
    m.text = in.piece();
    // Taken whatever the flag says, so that flipping a flag does not shift the pieces after it.
    std::string html(in.piece());
    if (flags & 1) m.html = html;
    m.unique = in.piece();
    std::string extra_name(in.piece()), extra_value(in.piece());
    if (flags & 2) m.extra_headers.emplace_back(extra_name, extra_value);
    m.raw_utf8 = flags & 4;
    m.date = static_cast<std::int64_t>(flags) * 86400 * 97;

    auto out = ostrel::mail::write_message(m);
    if (!out) {
        bool bad_unique = false;
        for (char c : m.unique) bad_unique |= !std::isalnum(static_cast<unsigned char>(c));
        bool bad_extra = false;
        for (const auto& [n, v] : m.extra_headers) {
            bad_extra |= has_break(v) || n.empty() || n.size() > 76;
            for (unsigned char c : n) bad_extra |= c <= 32 || c >= 127 || c == ':';
        }
        // 68 characters after "=_" make a boundary of 70, the longest MIME allows. An empty id is
        // not counted as bad, so a refusal for that alone fails.
        bad_unique |= m.unique.size() > 68;
        // A name written quoted or as encoded words takes up to twice its bytes.
        auto may_not_fit = [](const ostrel::mail::Mailbox& b) { return 2 * (b.name.size() + b.address.size()) + 12 > 998; };
        const bool long_address = may_not_fit(m.from) || may_not_fit(m.to) ||
                                  m.from.address.size() + m.unique.size() + 16 > 998;
        // Works one way only: a message that is written despite such input is judged by
        // check_message instead.
        FUZZ_CHECK(has_break(m.from.name) || has_break(m.from.address) || has_break(m.to.name) ||
                       has_break(m.to.address) || bad_unique || bad_extra || long_address,
                   "a refused message had a line break in a header, a bad id or a header too long");
        return 0;
    }
    check_message(m, *out);
    return 0;
}
