#pragma once
// Where things stand in a TOML text. The parser reports lines and columns, a column counting
// characters from 1; messages and edits need byte offsets, and messages show the line itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::config {

// The line with the value of every secret setting (a password, the admin password's hash, the
// provisioning key's hash) replaced by "(set)", from its "=" to the end of the line.
[[nodiscard]] std::string hide_secrets(std::string_view line);

// A place in the text as the parser counts it: line and column from 1.
struct TextPosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

class SourceMap {
public:
    // `text` must outlive the map. Lines end at "\n"; a "\r" before it is no part of the line.
    explicit SourceMap(std::string_view text);

    // The byte offset of a position; a position past the end of its line or of the text is
    // taken as that end.
    [[nodiscard]] std::size_t offset(TextPosition p) const;
    // The line's text without its line break (empty past the end).
    [[nodiscard]] std::string_view line_text(std::uint32_t line) const;
    // The byte offset just after the line's break (the text's end on the last line).
    [[nodiscard]] std::size_t line_end_with_break(std::uint32_t line) const;
    [[nodiscard]] std::size_t line_count() const { return starts_.size(); }

    // "TOML parse error at line L, column C", the line with carets under the span, then the
    // reason. The line is shown with the values of secret settings hidden; `secret` hides a
    // line whose secret cannot be told apart (a value given by position in an array).
    [[nodiscard]] std::string error_at(TextPosition begin, TextPosition end,
                                       std::string_view reason, bool secret = false) const;

private:
    // Whether the line lies within a string that a secret setting's line opened and that runs
    // over several lines.
    [[nodiscard]] bool inside_secret(std::uint32_t line) const;

    std::string_view text_;
    std::vector<std::size_t> starts_;
};

}  // namespace ostrel::config
