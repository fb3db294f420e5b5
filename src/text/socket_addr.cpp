/*
 * Turns the text of an IP address with a port into bytes and back. parse_socket_addr splits the
 * text at the brackets or at the last colon, then hands the host to read_ipv4 or read_ipv6 and the
 * numbers to read_decimal; a refusal by one of them refuses the whole text. The bytes are kept in
 * network order, so ip_text prints IPv4 straight from the first four and joins IPv6 bytes in pairs
 * into groups.
 */
#include "text/socket_addr.h"

#include <cstdio>

namespace ostrel::text {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits only, at most `max`; leading zeros allowed.
std::optional<std::uint64_t> read_decimal(std::string_view s, std::uint64_t max) {
    // Refusing empty text here is what catches a missing port, an empty scope after '%' and an
    // empty part as in 1..2.3.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v cannot overflow: the largest max passed is 0xFFFFFFFF,
        // and ten times that plus 9 still fits 64 bits.
        if (v > max) return std::nullopt;
    }
    return v;
}

// Four decimal parts of 0 to 255; a part of several digits may not begin with 0, so that
// nothing can be read as octal.
bool read_ipv4(std::string_view s, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        // The last part takes all that remains, so a fifth part leaves a dot among the digits and
        // read_decimal refuses it.
        std::size_t end = part < 3 ? s.find('.') : s.size();
        if (end == std::string_view::npos) return false;
        std::string_view digits = s.substr(0, end);
        if (digits.size() > 1 && digits[0] == '0') return false;
        if (digits.size() > 3) return false;
        auto v = read_decimal(digits, 255);
        if (!v) return false;
        out[part] = static_cast<std::uint8_t>(*v);
        s = part < 3 ? s.substr(end + 1) : std::string_view{};
    }
    return true;
}

// Groups are gathered from the left, with the place of "::" noted in gap, and spread out to eight
// at the end. For 2001:db8::1, n is 3 and gap is 2, so five groups are missing: the first two stay
// and the 1 moves from index 2 to index 7.
bool read_ipv6(std::string_view s, std::uint8_t* out) {
    std::array<std::uint16_t, 8> groups{};
    int n = 0;        // groups read
    int gap = -1;     // where "::" stood, in groups
    std::size_t i = 0;
    if (s.starts_with("::")) {
        gap = 0;
        i = 2;
        if (s.size() == 2) {
            std::fill(out, out + 16, 0);
            return true;
        }
    } else if (s.starts_with(":")) {
        return false;
    }
    while (i < s.size()) {
        if (n >= 8) return false;
        // An IPv4 tail takes the last two groups.
        std::size_t next_colon = s.find(':', i);
        std::string_view rest = s.substr(i, next_colon == std::string_view::npos ? s.npos
                                                                                 : next_colon - i);
        if (next_colon == std::string_view::npos && rest.find('.') != std::string_view::npos) {
            // The tail fills two groups, so at most six may stand before it.
            if (n > 6) return false;
            std::uint8_t v4[4];
            if (!read_ipv4(rest, v4)) return false;
            groups[n++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            groups[n++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            i = s.size();
            break;
        }
        if (rest.empty() || rest.size() > 4) return false;
        std::uint16_t g = 0;
        for (char c : rest) {
            int h = hex_value(c);
            if (h < 0) return false;
            g = static_cast<std::uint16_t>(g << 4 | h);
        }
        groups[n++] = g;
        i += rest.size();
        if (i == s.size()) break;
        // At a ':'.
        if (i + 1 < s.size() && s[i + 1] == ':') {
            // With a second "::" the number of zero groups at each place could not be told.
            if (gap >= 0) return false;
            gap = n;
            i += 2;
        } else {
            ++i;
            if (i == s.size()) return false;  // a trailing single ':'
        }
    }
    if (gap >= 0) {
        // A written "::" must have at least one group left to fill.
        if (n >= 8) return false;
        int missing = 8 - n;
        std::array<std::uint16_t, 8> full{};
        for (int k = 0; k < gap; ++k) full[k] = groups[k];
        for (int k = gap; k < n; ++k) full[k + missing] = groups[k];
        groups = full;
    } else if (n != 8) {
        return false;
    }
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
    }
    return true;
}

}  // namespace

// The other twelve bytes and the scope stay zero, as they do when parse_socket_addr reads IPv4, so
// the defaulted == finds the two equal.
SocketAddr SocketAddr::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                             std::uint16_t port) {
    SocketAddr s;
    s.ip[0] = a, s.ip[1] = b, s.ip[2] = c, s.ip[3] = d;
    s.port = port;
    return s;
}

bool SocketAddr::is_loopback() const {
    if (!v6) return ip[0] == 127;
    for (int k = 0; k < 15; ++k) {
        if (ip[k] != 0) return false;
    }
    return ip[15] == 1;
}

bool SocketAddr::is_unspecified() const {
    int n = v6 ? 16 : 4;
    for (int k = 0; k < n; ++k) {
        if (ip[k] != 0) return false;
    }
    return true;
}

std::string SocketAddr::ip_text() const {
    char buf[64];
    if (!v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        return buf;
    }
    std::array<std::uint16_t, 8> g{};
    for (int k = 0; k < 8; ++k) g[k] = static_cast<std::uint16_t>(ip[2 * k] << 8 | ip[2 * k + 1]);
    // An IPv4 address mapped into IPv6 is written with its IPv4 tail.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
        return buf;
    }
    // The longest run of two or more zero groups (the first of equals) becomes "::".
    int best = -1, best_len = 0;
    for (int k = 0; k < 8;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && g[k] == 0) ++k;
        if (k - start > best_len) best = start, best_len = k - start;
    }
    if (best_len < 2) best = -1;
    std::string out;
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            out += "::";
            // The loop's own ++k takes the last step past the run. For 2001:db8:0:1:0:0:0:1, best
            // is 4 and best_len is 3, so k goes to 6, then 7, and the text is 2001:db8:0:1::1.
            k += best_len - 1;
            continue;
        }
        // After "::" no colon is added, since the text already ends in one.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[k]);
        out += buf;
    }
    if (scope_id != 0) {
        out += '%';
        out += std::to_string(scope_id);
    }
    return out;
}

std::string SocketAddr::text() const {
    std::string ipt = ip_text();
    std::string p = std::to_string(port);
    // The brackets keep the port's colon apart from those of the address.
    return v6 ? "[" + ipt + "]:" + p : ipt + ":" + p;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    SocketAddr out;
    std::string_view host;
    std::string_view port;
    if (text.starts_with("[")) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
        // The scope is cut off before read_ipv6 sees the host, because that reader takes no '%'.
        if (std::size_t pct = host.find('%'); pct != std::string_view::npos) {
            auto scope = read_decimal(host.substr(pct + 1), 0xFFFFFFFFull);
            if (!scope) return std::nullopt;
            out.scope_id = static_cast<std::uint32_t>(*scope);
            host = host.substr(0, pct);
        }
        if (!read_ipv6(host, out.ip.data())) return std::nullopt;
    } else {
        // An IPv6 address without brackets comes this way too and is refused, as a host name is:
        // what stands before the last colon is not four decimal parts.
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!read_ipv4(host, out.ip.data())) return std::nullopt;
    }
    // Port 0 is accepted; 65536 is not.
    auto p = read_decimal(port, 65535);
    if (!p) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*p);
    return out;
}

}  // namespace ostrel::text
