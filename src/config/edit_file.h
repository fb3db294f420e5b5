#pragma once
// Edits of the settings file once it exists: it is edited in place, never regenerated. The
// text is read as a document that keeps its comments and layout, changed, checked as the
// store checks it at start, written beside the file as "<name>.conf.part" and renamed over
// it, so a failure at any step leaves the old file as it was.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "config/toml_edit.h"

namespace ostrel::config {

namespace fs = std::filesystem;

// The temporary file beside the settings file: its extension replaced by "conf.part"
// ("ostrel-store.conf.part"; "settings" gets "settings.conf.part").
[[nodiscard]] fs::path conf_part_path(const fs::path& path);

// Puts `text` in place as the settings file: written to its part file, then renamed over it.
[[nodiscard]] Result<void> write_settings_file(const fs::path& path, std::string_view text);

// Reads the settings file, lets `edit` change the document, and puts the result in place
// when the store would accept it.
[[nodiscard]] Result<void> edit_settings_file(
    const fs::path& path, const std::function<Result<void>(TomlDocument&)>& edit);

// Writes `hash` as admin.provisioning_key_sha256, adding an [admin] table at the end when
// the file has none.
[[nodiscard]] Result<void> write_provisioning_key_hash(const fs::path& path, std::string_view hash);

}  // namespace ostrel::config
