/*
 * Builds the content security policy that lets the pages' own inline scripts, handlers and styles
 * run by the SHA-256 of their text, and sets the protective headers on an answer. Fixed texts are
 * scanned once for inline pieces, which are handed to the shared list behind text::note_inline.
 * The policy is then put together from that list, with one hash source for each text, and kept
 * until the list's count changes. Since a text has to be noted before the policy naming it is
 * made, the headers are set after the page is written.
 */
#include "admin/page_policy.h"

#include <cctype>
#include <cstdint>
#include <mutex>

#include "crypto/crypto.h"
#include "text/html.h"

namespace ostrel::resources {
std::string_view admin_head();
std::string_view admin_dashboard_script();
}  // namespace ostrel::resources

namespace ostrel::admin {

namespace {

// Standard base64 with padding. The tail reads d[i] unconditionally, so the length must not be a
// multiple of 3. A SHA-256 digest has 32 bytes: ten full groups give 40 characters, and the last
// two bytes give three more and one "=", 44 in all.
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

// The single quotes belong to the policy's syntax; without them a browser would not read this as a
// hash.
std::string source_of(std::string_view text) {
    std::string out = "'sha256-";
    out += base64(crypto::sha256(text));
    out += '\'';
    return out;
}

// Notes the text of every <tag>...</tag> of a fixed text with no attribute that loads it from
// elsewhere.
void inline_blocks(std::string_view html, std::string_view tag, text::InlineKind kind) {
    std::string open = "<";
    open += tag;
    std::string close = "</";
    close += tag;
    close += '>';
    for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
        const char after = at + open.size() < html.size() ? html[at + open.size()] : '\0';
        // Keeps a longer tag name that merely begins the same way from matching.
        if (after != '>' && after != ' ') continue;
        auto head_end = html.find('>', at);
        if (head_end == std::string_view::npos) return;
        if (html.substr(at, head_end - at).find(" src=") != std::string_view::npos) continue;
        auto end = html.find(close, head_end);
        if (end == std::string_view::npos) return;
        // The hash covers the exact text between the tags, line breaks and spaces included, so
        // nothing may be trimmed here.
        text::note_inline(kind, html.substr(head_end + 1, end - head_end - 1));
        // Goes on after the closing tag, so a tag spelled inside a script's text is not taken for
        // a block.
        at = end;
    }
}

// Notes the value of every on...="..." attribute of a fixed text (written there without
// entities, as the browser reads it).
void inline_handlers(std::string_view html) {
    for (std::size_t at = html.find(" on"); at != std::string_view::npos; at = html.find(" on", at + 1)) {
        std::size_t name_end = at + 3;
        while (name_end < html.size() && std::isalpha(static_cast<unsigned char>(html[name_end]))) ++name_end;
        // Words in running text such as " only" also match " on"; the =" straight after the
        // letters is what marks an attribute.
        if (name_end == at + 3 || html.substr(name_end, 2) != "=\"") continue;
        auto end = html.find('"', name_end + 2);
        if (end == std::string_view::npos) return;
        text::note_inline(text::InlineKind::handler, html.substr(name_end + 2, end - name_end - 2));
    }
}

// Each source gets a space in front, so the list can follow another source directly and adds
// nothing when empty.
std::string sources_of(text::InlineKind kind) {
    std::string out;
    for (const auto& t : text::inline_texts(kind)) {
        out += ' ';
        out += source_of(t);
    }
    return out;
}

// The web font of the page head: its style sheet and the fonts that sheet names.
constexpr std::string_view kFontSheets = "https://fonts.googleapis.com";
constexpr std::string_view kFontFiles = "https://fonts.gstatic.com";

}  // namespace

std::string content_security_policy() {
    // The head and the dashboard's script are noted once, before the first policy.
    static const bool resources_noted = [] {
        for (std::string_view fixed : {resources::admin_head(), resources::admin_dashboard_script()}) {
            inline_blocks(fixed, "script", text::InlineKind::script);
            inline_blocks(fixed, "style", text::InlineKind::style);
            inline_handlers(fixed);
        }
        return true;
    }();
    (void)resources_noted;
    // Made again only when a text joined since the last one.
    static std::mutex policy_lock;
    // A start value no real count reaches, so the first call builds the policy.
    static std::uint64_t made_with = ~std::uint64_t{0};
    static std::string policy;
    std::lock_guard lock(policy_lock);
    // The count is read before the texts are: one that joins during the build changes the count,
    // and the next call builds again.
    if (const auto noted = text::inline_texts_noted(); noted != made_with) {
        // 'unsafe-hashes' is what lets hashes apply to handlers and style attributes, not just to
        // whole script and style blocks.
        policy = "default-src 'self'; script-src 'self' 'unsafe-hashes'" + sources_of(text::InlineKind::script) +
                 sources_of(text::InlineKind::handler) + "; style-src 'self' 'unsafe-hashes' " +
                 std::string(kFontSheets) + sources_of(text::InlineKind::style) +
                 sources_of(text::InlineKind::style_attribute) + "; font-src 'self' " + std::string(kFontFiles) +
                 "; img-src 'self' data:; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                 "base-uri 'none'; object-src 'none'";
        made_with = noted;
    }
    return policy;
}

void set_page_policy(http::Response& answer) {
    http::set_header(answer.headers, "x-frame-options", "DENY");
    http::set_header(answer.headers, "x-content-type-options", "nosniff");
    http::set_header(answer.headers, "referrer-policy", "no-referrer");
    // Tests the beginning only, so that "text/html; charset=utf-8" counts as well.
    if (answer.header("content-type").value_or("").starts_with("text/html"))
        http::set_header(answer.headers, "content-security-policy", content_security_policy());
}

}  // namespace ostrel::admin
