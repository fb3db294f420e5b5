#pragma once
// The settings page's table of settings and the writers that put a form into the settings
// file, the page's body drawn from what its handler gathered, and the Wording section of the
// Notifications page. The writers edit the file as a layout-keeping document through
// config::edit_settings_file: only a key whose value text differs is touched, the whole result
// is checked by the start-up reader, and it replaces the file through "conf.part", keeping
// the file's mode and owner (it may hold the mail password).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "config/effective.h"
#include "config/notify_choices.h"
#include "config/toml_edit.h"
#include "schedule/schedule.h"
#include "text/socket_addr.h"
#include "wording/wording.h"

namespace ostrel::dashboard {

namespace fs = std::filesystem;

enum class SettingKind : std::uint8_t { Text, Path, WholeNumber, TrueFalse, Password, Days };
enum class TakesEffect : std::uint8_t { Restart, NextRun, NextInstall, AtOnce };

struct SettingRow {
    std::string_view section;
    std::string_view key;
    std::string_view help;
    SettingKind kind;
    TakesEffect takes_effect;
    // "store.name": the form field's name and the input's id.
    [[nodiscard]] std::string full_key() const;
};

inline constexpr std::size_t kSettingRows = 41;
[[nodiscard]] const std::array<SettingRow, kSettingRows>& settings_table();

struct SettingsSection {
    std::string_view section;
    std::string_view title;
    std::string_view applies;
};
[[nodiscard]] const std::array<SettingsSection, 8>& settings_sections();

// For a key whose blank says something of its own (update.feed: blank, never look), the value
// it has when the file does not give it; none for every other key. The page shows that value
// in the field of a key not in the file, and writes such a key blank when its field is emptied.
[[nodiscard]] std::optional<std::string_view> blank_key_default(std::string_view full_key);

// Field name to value, one value a name, as the page posts it.
using SettingsForm = std::map<std::string, std::string>;

// Checks every posted row, writes the file when all are good, and answers whether a changed
// row takes effect only when the store starts again; or the sentence for the page, the file
// then as it was.
// Asked, for a listen address (store.listen, admin.listen) the form changes, why the store
// could not listen there: the reason, or none when it could.
using ListenProbe = std::function<std::optional<std::string>(std::string_view key, const text::SocketAddr&)>;

[[nodiscard]] Worded<bool> save_settings_form(const fs::path& file, const SettingsForm& form,
                                            const ListenProbe& probe = {});

// The error and its causes on one line, joined by ": ".
[[nodiscard]] std::string error_with_causes(const Error& e);

// Writes all 22 `[notify]` entries, in event order, each false, true or its address.
[[nodiscard]] Worded<void> save_notify_choices(const fs::path& file,
                                             const config::NotifyChoices& choices);

// No value: removes the key (nothing when the table is not there). A value: sets it, adding
// the table at the end when there is none.
[[nodiscard]] Result<void> set_settings_key(config::TomlDocument& doc, std::string_view section,
                                            std::string_view key, const std::optional<config::TomlValue>& value);

// A string's content, unquoted and unescaped; any other value's text as written, trimmed;
// empty for no value.
[[nodiscard]] std::string setting_value_text(const config::TomlDocument& doc, std::string_view section,
                                             std::string_view key);
// The same for one value's text as TOML writes it ("\"a\\tb\"", "'x'", "4").
[[nodiscard]] std::string value_text_of(std::string_view toml_text);

// The day boxes "<prefix>sun" ... "<prefix>sat" whose value is exactly "1".
[[nodiscard]] schedule::DaySet read_weekday_boxes(const SettingsForm& form, std::string_view prefix);
// Seven boxes, Monday first; the prefix is written as given (callers pass fixed prefixes).
[[nodiscard]] std::string weekday_checkboxes(std::string_view prefix, schedule::DaySet days);

// What the settings page's handler gathered for its body.
struct SettingsPageInput {
    std::optional<fs::path> settings_path;
    fs::path default_path;  // where `config init` writes one
    // The file as a document, or why it could not be read; neither without a file.
    std::optional<config::TomlDocument> doc;
    std::optional<std::string> read_error;
    const std::vector<config::ShownSetting>* shown = nullptr;
    std::optional<std::uint8_t> saved, restart;
    std::optional<std::string> error, ok;
    bool certificate_remade = false;        // made, and served only from the next start
    bool certificate_served_now = false;    // made, and served from the moment it was made
    bool restart_asked = false;
    // The own certificate's fingerprint text ("(not made yet)" when it cannot be had); none
    // when the store serves plain HTTP or a named certificate.
    std::optional<std::string> fingerprint;
    // With certificate_remade: the fingerprint still served until then, when one is served.
    std::optional<std::string> fingerprint_served;
    std::string unattended_html;           // the Running unattended section, drawn already
    std::optional<std::string> root_share;  // HTML, its parts escaped
};

// The settings page's body, between the navigation and the page's tail.
[[nodiscard]] std::string render_settings_body(const SettingsPageInput& in);

// A kind of mail as the page and the messages about its wording name it ("A notification").
[[nodiscard]] std::string_view mail_kind_title(wording::MailKind kind);

// The Wording section; `open` names the kind whose editor is drawn open.
[[nodiscard]] std::string render_wording_section(const std::optional<std::string>& open);

}  // namespace ostrel::dashboard
