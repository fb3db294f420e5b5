#include "config/toml_source.h"

#include <algorithm>

#include "text/unicode.h"

namespace ostrel::config {

namespace {

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

// Where a string that ends on a later line is closed on this one: the offset just past its
// closing mark, or npos. A basic string's mark may not follow an escaping backslash.
std::size_t closing_of(std::string_view line, std::size_t from, std::string_view mark) {
    for (std::size_t at = line.find(mark, from); at != std::string_view::npos;
         at = line.find(mark, at + 1)) {
        std::size_t slashes = 0;
        while (mark[0] == '"' && at > from + slashes && line[at - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) {
            // A mark may be followed by one or two more quotes, which belong to the string.
            std::size_t end = at + 3;
            while (end < line.size() && end - at < 5 && line[end] == mark[0]) ++end;
            return end;
        }
    }
    return std::string_view::npos;
}

// Follows the strings of one line, starting inside a string that runs over lines when `open`
// names its mark; answers the mark of such a string left open at the line's end, or empty.
std::string_view open_at_end(std::string_view line, std::string_view open) {
    std::size_t i = 0;
    if (!open.empty()) {
        i = closing_of(line, 0, open);
        if (i == std::string_view::npos) return open;
    }
    while (i < line.size()) {
        char c = line[i];
        if (c == '#') return {};
        if (c != '"' && c != '\'') {
            ++i;
            continue;
        }
        std::string_view mark = c == '"' ? "\"\"\"" : "'''";
        if (line.substr(i, 3) == mark) {
            i = closing_of(line, i + 3, mark);
            if (i == std::string_view::npos) return mark;
            continue;
        }
        // A string on one line: to its closing quote.
        std::size_t j = i + 1;
        while (j < line.size() && line[j] != c) j += (c == '"' && line[j] == '\\') ? 2 : 1;
        i = j + 1;
    }
    return {};
}

}  // namespace

std::string hide_secrets(std::string_view line) {
    static constexpr std::string_view kSecretKeys[] = {"password_phc", "provisioning_key_sha256",
                                                        "password"};
    std::string out(line);
    for (std::string_view key : kSecretKeys) {
        for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
            // The whole key, bare or quoted, and then "=".
            if (at > 0 && is_key_char(out[at - 1])) continue;
            std::size_t i = at + key.size();
            if (i < out.size() && is_key_char(out[i])) continue;
            if (i < out.size() && (out[i] == '"' || out[i] == '\'')) ++i;
            while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
            if (i >= out.size() || out[i] != '=') continue;
            out = out.substr(0, i + 1) + " (set)";
            break;
        }
    }
    return out;
}

SourceMap::SourceMap(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts_.push_back(i + 1);
    }
}

std::string_view SourceMap::line_text(std::uint32_t line) const {
    if (line == 0 || line > starts_.size()) return {};
    std::size_t begin = starts_[line - 1];
    std::size_t end = line < starts_.size() ? starts_[line] - 1 : text_.size();
    std::string_view s = text_.substr(begin, end - begin);
    if (s.ends_with('\r')) s.remove_suffix(1);
    return s;
}

std::size_t SourceMap::line_end_with_break(std::uint32_t line) const {
    if (line == 0) return 0;
    if (line >= starts_.size()) return text_.size();
    return starts_[line];
}

std::size_t SourceMap::offset(TextPosition p) const {
    if (p.line == 0) return 0;
    if (p.line > starts_.size()) return text_.size();
    std::size_t at = starts_[p.line - 1];
    std::size_t line_end = p.line < starts_.size() ? starts_[p.line] - 1 : text_.size();
    for (std::uint32_t col = 1; col < p.column && at < line_end; ++col) {
        (void)text::next_code_point(text_.substr(0, line_end), at);
    }
    return std::min(at, line_end);
}

bool SourceMap::inside_secret(std::uint32_t line) const {
    std::string_view open;
    bool secret = false;
    for (std::uint32_t l = 1; l < line && l <= starts_.size(); ++l) {
        std::string_view text = line_text(l);
        bool opens_here = open.empty() || closing_of(text, 0, open) != std::string_view::npos;
        open = open_at_end(text, open);
        if (!open.empty() && opens_here) secret = hide_secrets(text) != text;
    }
    return !open.empty() && secret;
}

std::string SourceMap::error_at(TextPosition begin, TextPosition end, std::string_view reason,
                                bool secret) const {
    std::string line_no = std::to_string(begin.line);
    std::string gutter(line_no.size() + 1, ' ');
    std::string content = hide_secrets(line_text(begin.line));
    // A line within a secret written over several lines is the secret itself.
    if ((secret && content == line_text(begin.line)) || inside_secret(begin.line))
        content = "(not shown: it holds a secret)";
    std::uint32_t column = std::max<std::uint32_t>(begin.column, 1);

    // One caret per character of the span on this line, and always at least one.
    std::size_t carets = 1;
    if (end.line == begin.line && end.column > column) {
        carets = end.column - column;
    } else if (end.line > begin.line) {
        std::size_t chars = text::char_count(content);
        carets = chars >= column ? chars - column + 1 : 1;
    }
    carets = std::max<std::size_t>(carets, 1);

    std::string out = "TOML parse error at line " + line_no + ", column " + std::to_string(column) +
                      "\n";
    out += gutter + "|\n";
    out += line_no + " | ";
    out += content;
    out += "\n";
    out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    out += reason;
    return out;
}

}  // namespace ostrel::config
