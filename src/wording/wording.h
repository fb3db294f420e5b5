#pragma once
// The six mail wordings every letter is worded from. Each is a file <home>/mail/<kind>.txt
// that the operator may edit; a kind whose file is missing, unreadable or blank uses the text
// the store carries. A wording's first line is "Subject: ...", then a blank line and the body;
// placeholders are names between braces, filled when a letter is rendered. The files are
// read afresh for every letter, so an edit takes effect with the next one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::wording {

namespace fs = std::filesystem;

enum class MailKind : std::uint8_t {
    notification,
    account_letter,
    operator_letter,
    backup_done,
    not_backed_up,
    welcome,
};

inline constexpr std::size_t kMailKindCount = 6;

// Every kind, in order.
[[nodiscard]] const std::vector<MailKind>& all_kinds();
// The file name without ".txt": "notification", "account-letter", ...
[[nodiscard]] std::string_view kind_name(MailKind k);
// The kind whose file name this is, exactly.
[[nodiscard]] std::optional<MailKind> mail_kind_by_name(std::string_view name);
// The text the store carries for the kind.
[[nodiscard]] std::string_view builtin_wording(MailKind k);

// Start-up: the wording folder becomes <home>/mail.
void set_wording_folder(const fs::path& home);
// The wording folder, or none when the store has no home folder.
[[nodiscard]] std::optional<fs::path> wording_folder();

// The wording in effect: the file's text when it reads as UTF-8 and is not blank, else the
// built-in text.
[[nodiscard]] std::string read_wording(MailKind k);
// Whether the wording in effect is the built-in one (line ends and outer white space aside).
[[nodiscard]] bool wording_is_builtin(MailKind k);

// Writes the built-in text of every kind whose file is missing; the number written.
[[nodiscard]] Result<std::size_t> write_default_wording();
// Writes the built-in text over the kind's file.
[[nodiscard]] Result<void> reset_wording(MailKind k);
// Keeps the operator's text for the kind; a blank text resets it.
[[nodiscard]] Result<void> save_wording(MailKind k, std::string_view text);

// The subject of a wording's first line "Subject: ..." (or "subject: ..."), trimmed.
[[nodiscard]] std::optional<std::string> subject_line(std::string_view text);

struct Split {
    std::string subject;
    std::string body;
};
// The subject and the body after the blank line that follows it.
[[nodiscard]] std::optional<Split> split_wording(std::string_view text);

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
// Fills {name} placeholders whose names are in the pairs; everything else is copied as it is.
[[nodiscard]] std::string fill_placeholders(std::string_view text, const Pairs& pairs);

// The subject (one line, trimmed) and the body of the kind's wording in effect, filled.
[[nodiscard]] Split render_wording(MailKind k, const Pairs& pairs);

}  // namespace ostrel::wording
