#pragma once
// Edits of a TOML text that keep everything they do not touch: comments, blank lines, the
// order of tables and keys, and the spelling of every other value, byte for byte. It knows
// tables one level down from the top, as the settings file has them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::config {

// A value as it is written into the text.
class TomlValue {
public:
    // A basic string, between double quotes, escaped as TOML wants.
    [[nodiscard]] static TomlValue string(std::string_view s);
    [[nodiscard]] static TomlValue integer(std::int64_t n);
    [[nodiscard]] static TomlValue boolean(bool b);

    [[nodiscard]] const std::string& text() const { return text_; }

private:
    explicit TomlValue(std::string t) : text_(std::move(t)) {}
    std::string text_;
};

class TomlDocument {
public:
    // Reads a TOML text; the error is the parser's account of the first problem, with the
    // line and the place in it.
    [[nodiscard]] static Result<TomlDocument> parse(std::string text);

    // The whole text as it now stands.
    [[nodiscard]] const std::string& text() const { return text_; }

    // Whether the top level has an entry of that name, and whether that entry is a table.
    [[nodiscard]] bool has_entry(std::string_view name) const;
    [[nodiscard]] bool has_table(std::string_view name) const;

    // The text of a key's value as it is written ("'07:00'", "4"); none when not there.
    [[nodiscard]] std::optional<std::string> value_text(std::string_view table,
                                                        std::string_view key) const;

    // Sets `table`.`key`: in place when the key is there; else after the table's last entry;
    // else, with no such table, in a new table at the end of the text. Refuses, changing
    // nothing, when `table` or `key` is taken by something that is not a table or a value.
    [[nodiscard]] Result<void> set(std::string_view table, std::string_view key,
                                   const TomlValue& value);

    // Removes `table`.`key` with its line; answers whether it was there.
    [[nodiscard]] Result<bool> remove(std::string_view table, std::string_view key);

private:
    explicit TomlDocument(std::string text) : text_(std::move(text)) {}
    // Replaces bytes [from, to) with `with`, keeping the result only when it still parses.
    [[nodiscard]] Result<void> splice(std::size_t from, std::size_t to, std::string_view with);

    std::string text_;
};

// A key as TOML writes it: bare when it can be, else quoted.
[[nodiscard]] std::string toml_key(std::string_view key);

}  // namespace ostrel::config
