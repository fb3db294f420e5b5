#pragma once
// The default settings file that "config init" writes, the store's default folders and
// credentials file, and the writing of a first settings file.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::config {

namespace fs = std::filesystem;

// Which platform's places and separators the defaults are written for.
enum class Flavour { windows, other };

[[nodiscard]] constexpr Flavour native_flavour() {
#ifdef _WIN32
    return Flavour::windows;
#else
    return Flavour::other;
#endif
}

// The base folder's data, logs, outbox and tasks folders, in that order.
[[nodiscard]] std::vector<fs::path> default_folders(const std::optional<fs::path>& base,
                                                    Flavour flavour);

// The credentials file: accounts.json in the base folder, else the flavour's usual one.
[[nodiscard]] fs::path default_accounts_path(const std::optional<fs::path>& base, Flavour flavour);

// The whole text of the commented default settings file.
[[nodiscard]] std::string settings_template(const std::optional<fs::path>& base, Flavour flavour);

// "config init": writes the default settings file at `path` (over one that is there only
// with `force`), then makes the store's folders and an empty credentials file. Problems with
// the folders or the credentials file go to `problems` and do not fail the command.
[[nodiscard]] Result<void> init_settings_file(const fs::path& path, bool force,
                                              const std::optional<fs::path>& base,
                                              std::ostream& problems);

// The writing half of init_settings_file.
[[nodiscard]] Result<void> write_new_settings_file(const fs::path& path, bool force,
                                                   const std::string& text,
                                                   const std::vector<fs::path>& folders,
                                                   const fs::path& accounts,
                                                   std::ostream& problems);

// The credentials file with no credential in it.
inline constexpr std::string_view kEmptyAccountsFile = "{\n  \"credentials\": []\n}\n";

}  // namespace ostrel::config
