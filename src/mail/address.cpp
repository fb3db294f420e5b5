/*
 * Judges email addresses in two independent ways. parse_mailbox splits a mailbox into display name
 * and address and holds the address to a grammar, while check_mail_address applies a short
 * practical test to what people type and returns no parts. Neither calls the other, so passing one
 * says nothing about the other: a domain of localhost passes only the first, and two dots in a row
 * before the '@' pass only the second. Failures come back as sentences, and no state is kept
 * between calls.
 */
#include <array>

#include "mail/mail.h"
#include "text/unicode.h"

namespace ostrel::mail {

namespace {

// Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then
// compare as negative. The dot is left out, as is_dot_atom handles it.
bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 in an address is left to the server to take or not
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// A dot-atom: atoms of atext joined by single dots.
bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char prev = 0;
    for (char c : s) {
        if (c == '.') {
            // With the test of both ends above, this rules out empty atoms: "a.b" passes, "a..b"
            // stops at its second dot.
            if (prev == '.') return false;
        } else if (!is_atext(static_cast<unsigned char>(c))) {
            return false;
        }
        prev = c;
    }
    return true;
}

Worded<std::string> check_addr_spec(std::string_view a) {
    if (a.empty()) return tl::unexpected(std::string("the address is empty"));
    if (has_line_break(a)) return tl::unexpected(std::string("an address cannot hold a line break"));
    // The last '@' divides the address, since a quoted user part may hold one itself. In an
    // unquoted user part an earlier '@' is then refused as not atext.
    std::size_t at = a.rfind('@');
    if (at == std::string_view::npos) return tl::unexpected(std::string("missing '@' in the address"));
    std::string_view local = a.substr(0, at);
    std::string_view domain = a.substr(at + 1);
    if (local.empty()) return tl::unexpected(std::string("nothing before the '@'"));
    if (domain.empty()) return tl::unexpected(std::string("no domain after the '@'"));
    // Quotes admit what an atom cannot hold, such as a space. The size test keeps a lone quote
    // mark from counting as both the opening and the closing one.
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
        for (std::size_t i = 1; i + 1 < local.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(local[i]);
            if (c < 0x20 || c == 0x7f) return tl::unexpected(std::string("invalid character in the user part"));
            if (c == '\\') ++i;
        }
    } else if (!is_dot_atom(local)) {
        return tl::unexpected(std::string("invalid character in the user part"));
    }
    if (domain.front() == '[') {
        // A domain of just "[" fails here, so at least two characters remain and the subtraction
        // below cannot wrap. Only the bytes inside are checked, not whether they form a real IP
        // address.
        if (domain.back() != ']') return tl::unexpected(std::string("the domain is not valid"));
        for (char c : domain.substr(1, domain.size() - 2)) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7f || c == '[' || c == ']' || c == '\\') {
                return tl::unexpected(std::string("the domain is not valid"));
            }
        }
    } else if (!is_dot_atom(domain)) {
        return tl::unexpected(std::string("the domain is not valid"));
    }
    return std::string(a);
}

}  // namespace

Worded<Mailbox> parse_mailbox(std::string_view text) {
    std::string_view t = text::trim(text);
    if (has_line_break(t)) return tl::unexpected(std::string("a mailbox cannot hold a line break"));
    std::size_t open = t.find('<');
    if (open == std::string_view::npos) {
        auto spec = check_addr_spec(t);
        if (!spec) return tl::unexpected(spec.error());
        return Mailbox{"", *spec};
    }
    if (t.back() != '>') return tl::unexpected(std::string("a mailbox written with '<' must end with '>'"));
    // The '<' was found and the last character is '>', so the length cannot go below zero. In
    // "Shop <a@b>" the size is 10 and open is 5, which leaves 3 characters: a@b.
    std::string_view inner = t.substr(open + 1, t.size() - open - 2);
    if (inner.find_first_of("<>") != std::string_view::npos) {
        return tl::unexpected(std::string("a mailbox holds one address between '<' and '>'"));
    }
    auto spec = check_addr_spec(inner);
    if (!spec) return tl::unexpected(spec.error());
    std::string_view raw = text::trim(t.substr(0, open));
    std::string name;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
            char c = raw[i];
            // A backslash is dropped and the character after it is kept, so a\"b between quotes
            // becomes a"b. A bare quote mark inside would end the name early and is refused.
            if (c == '\\' && i + 2 < raw.size()) c = raw[++i];
            else if (c == '"') return tl::unexpected(std::string("a quote inside the display name is not closed"));
            name += c;
        }
    } else {
        if (raw.find('"') != std::string_view::npos) {
            return tl::unexpected(std::string("a quote inside the display name is not closed"));
        }
        name = std::string(raw);
    }
    // Runs on the finished name, so a control character written after a backslash is caught too.
    // The unsigned type keeps UTF-8 bytes from looking like values below 0x20; a tab is allowed.
    for (unsigned char c : name) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return tl::unexpected(std::string("the display name holds a control character"));
        }
    }
    return Mailbox{std::move(name), *spec};
}

Worded<void> check_mail_address(std::string_view text) {
    std::string_view t = text::trim(text);
    if (t.find('@') == std::string_view::npos || text::has_white_space(t) || t.size() > 200) {
        return tl::unexpected(std::string(t) + " is not an email address");
    }
    // Lowered because domain names ignore case and the reserved names are written in small
    // letters.
    std::string domain = text::ascii_lower(t.substr(t.rfind('@') + 1));
    constexpr std::array<std::string_view, 5> reserved{"local", "localhost", "test", "example", "invalid"};
    for (std::string_view name : reserved) {
        bool same = domain == name;
        // Matches a whole last label only: "shop.test" is refused because a dot stands before
        // "test", while "mytest" is not. The size test comes first so that the index cannot wrap.
        bool ends = domain.size() > name.size() && domain.ends_with(name) &&
                    domain[domain.size() - name.size() - 1] == '.';
        if (same || ends) {
            return tl::unexpected(std::string(t) + " cannot receive mail: ." + std::string(name) +
                                  " is reserved, and no mail server delivers to it");
        }
    }
    return {};
}

}  // namespace ostrel::mail
