#include "admin/page_policy.h"

#include <cctype>
#include <set>

#include "crypto/crypto.h"

namespace ostrel::admin {

namespace {

std::string base64(const crypto::Digest& d) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < d.size(); i += 3) {
        const unsigned n = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const unsigned n = (d[i] << 16) | (i + 1 < d.size() ? d[i + 1] << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < d.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
    return out;
}

std::string source_of(std::string_view text) {
    std::string out = "'sha256-";
    out += base64(crypto::sha256(text));
    out += '\'';
    return out;
}

// An attribute's value as the browser reads it: the page's escapes undone.
std::string unescape(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '&') {
            out += v[i];
            continue;
        }
        auto end = v.find(';', i);
        if (end == std::string_view::npos || end - i > 10) {
            out += v[i];
            continue;
        }
        std::string_view ent = v.substr(i + 1, end - i - 1);
        unsigned long code = 0;
        bool known = true;
        if (ent == "amp") code = '&';
        else if (ent == "lt") code = '<';
        else if (ent == "gt") code = '>';
        else if (ent == "quot") code = '"';
        else if (ent == "apos") code = '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            try {
                code = ent[1] == 'x' || ent[1] == 'X' ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                                                      : std::stoul(std::string(ent.substr(1)));
            } catch (...) {
                known = false;
            }
        } else {
            known = false;
        }
        if (!known || code > 0x7f) {  // the page escapes nothing but ASCII this way
            out += v[i];
            continue;
        }
        out += static_cast<char>(code);
        i = end;
    }
    return out;
}

// The text of every <tag>...</tag> of the page with no attributes that load it from elsewhere.
void inline_blocks(std::string_view html, std::string_view tag, std::set<std::string>& into) {
    std::string open = "<";
    open += tag;
    std::string close = "</";
    close += tag;
    close += '>';
    for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
        const char after = at + open.size() < html.size() ? html[at + open.size()] : '\0';
        if (after != '>' && after != ' ') continue;
        auto head_end = html.find('>', at);
        if (head_end == std::string_view::npos) return;
        if (html.substr(at, head_end - at).find(" src=") != std::string_view::npos) continue;
        auto end = html.find(close, head_end);
        if (end == std::string_view::npos) return;
        into.insert(source_of(html.substr(head_end + 1, end - head_end - 1)));
        at = end;
    }
}

// The values of the page's inline handler attributes (on...="...") or of its style="..."
// attributes.
void inline_attributes(std::string_view html, bool handlers, std::set<std::string>& into) {
    for (std::size_t at = html.find("=\""); at != std::string_view::npos; at = html.find("=\"", at + 2)) {
        std::size_t name_start = at;
        while (name_start > 0 && std::isalpha(static_cast<unsigned char>(html[name_start - 1]))) --name_start;
        if (name_start == 0 || !std::isspace(static_cast<unsigned char>(html[name_start - 1]))) continue;
        std::string_view name = html.substr(name_start, at - name_start);
        const bool is_handler = name.size() > 2 && name.starts_with("on");
        if (handlers ? !is_handler : name != "style") continue;
        auto end = html.find('"', at + 2);
        if (end == std::string_view::npos) return;
        into.insert(source_of(unescape(html.substr(at + 2, end - at - 2))));
    }
}

std::string joined(const std::set<std::string>& sources) {
    std::string out;
    for (const auto& s : sources) {
        out += ' ';
        out += s;
    }
    return out;
}

}  // namespace

std::string content_security_policy(std::string_view html) {
    std::set<std::string> scripts, handlers, styles, style_attributes;
    inline_blocks(html, "script", scripts);
    inline_attributes(html, true, handlers);
    inline_blocks(html, "style", styles);
    inline_attributes(html, false, style_attributes);
    for (const auto& h : handlers) scripts.insert(h);
    for (const auto& s : style_attributes) styles.insert(s);
    std::string policy = "default-src 'self'; script-src 'self'";
    if (!handlers.empty()) policy += " 'unsafe-hashes'";
    policy += joined(scripts);
    policy += "; style-src 'self'";
    if (!style_attributes.empty()) policy += " 'unsafe-hashes'";
    policy += joined(styles);
    policy += "; img-src 'self' data:; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
              "object-src 'none'";
    return policy;
}

void set_page_policy(http::Response& answer) {
    http::set_header(answer.headers, "x-frame-options", "DENY");
    http::set_header(answer.headers, "x-content-type-options", "nosniff");
    http::set_header(answer.headers, "referrer-policy", "no-referrer");
    if (answer.header("content-type").value_or("").starts_with("text/html"))
        http::set_header(answer.headers, "content-security-policy", content_security_policy(answer.body));
}

}  // namespace ostrel::admin
