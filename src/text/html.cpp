/*
 * Escapes text for HTML, JavaScript strings and queries, and keeps a process-wide record of the
 * inline scripts, handlers and styles that pages write. The inline_ builders note a text first and
 * then return its markup; the record is read back by kind, or as a count.
 */
#include "text/html.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <set>

namespace ostrel::text {

// One pass over the input, so the "&" of an entity just written is not escaped again.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The order matters: a double quote becomes \" for the script and then \&quot; for the attribute,
// which the browser undoes in reverse.
std::string escape_js_html(std::string_view text) { return escape_html(escape_js(text)); }

std::string escape_js(std::string_view text) {
    std::string js;
    js.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': js += "\\\\"; break;
            case '\'': js += "\\'"; break;
            case '"': js += "\\\""; break;
            case '\n': js += "\\n"; break;
            case '\r': js += "\\r"; break;
            // Hiding "<" keeps a "</script>" in the text from ending the script block around it.
            case '<': js += "\\u003c"; break;
            case '>': js += "\\u003e"; break;
            default:
                if (u < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    js += buf;
                } else {
                    js += c;
                }
        }
    }
    return js;
}

namespace {

// The kinds' texts, behind the mutex named by its role; a text only ever joins.
struct Noted {
    std::mutex inline_lock;
    // One set per InlineKind, indexed by the enumerator's value, so a new kind needs a larger
    // array.
    std::array<std::set<std::string, std::less<>>, 4> texts;
    std::uint64_t count = 0;
};
Noted& noted() {
    static Noted n;
    return n;
}

}  // namespace

void note_inline(InlineKind kind, std::string_view text) {
    Noted& n = noted();
    std::lock_guard lock(n.inline_lock);
    auto& set = n.texts[static_cast<std::size_t>(kind)];
    // A text already noted leaves the count alone, so an unchanged count means an unchanged
    // record.
    if (set.find(text) != set.end()) return;
    set.emplace(text);
    ++n.count;
}

std::vector<std::string> inline_texts(InlineKind kind) {
    Noted& n = noted();
    std::lock_guard lock(n.inline_lock);
    const auto& set = n.texts[static_cast<std::size_t>(kind)];
    // The copy is made while the lock is held, so callers can use it freely afterwards.
    return {set.begin(), set.end()};
}

std::uint64_t inline_texts_noted() {
    Noted& n = noted();
    std::lock_guard lock(n.inline_lock);
    return n.count;
}

std::string inline_script(std::string_view script) {
    note_inline(InlineKind::script, script);
    std::string out = "<script>";
    out += script;
    out += "</script>";
    return out;
}

std::string inline_handler(std::string_view name, std::string_view handler) {
    // Notes the handler before escaping, since the browser decodes the attribute before it looks
    // at the script.
    note_inline(InlineKind::handler, handler);
    std::string out = " ";
    out += name;
    out += "=\"";
    out += escape_html(handler);
    out += '"';
    return out;
}

std::string inline_style(std::string_view css) {
    note_inline(InlineKind::style_attribute, css);
    return " style=\"" + escape_html(css) + "\"";
}

// Works on bytes, not characters: "a b/c" becomes "a+b%2Fc", and a two-byte UTF-8 letter becomes
// two escapes.
std::string encode_for_query(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits come first: "/" is 0x2F, giving "2" and then "F".
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

}  // namespace ostrel::text
