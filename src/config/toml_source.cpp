#include "config/toml_source.h"

#include <algorithm>

#include "text/unicode.h"

namespace ostrel::config {

namespace {

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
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

std::string SourceMap::error_at(TextPosition begin, TextPosition end, std::string_view reason,
                                bool secret) const {
    std::string line_no = std::to_string(begin.line);
    std::string gutter(line_no.size() + 1, ' ');
    std::string content = hide_secrets(line_text(begin.line));
    if (secret && content == line_text(begin.line)) content = "(not shown: it holds a secret)";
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
