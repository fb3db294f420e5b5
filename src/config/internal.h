#pragma once
// What the config module's own files share (and its fuzz target); nobody else calls it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/settings_file.h"

namespace ostrel::config {

// The text without a UTF-8 byte-order mark at its start.
[[nodiscard]] std::string_view without_bom(std::string_view text);

// The typed reading of a settings text into `Config`, without the checks of its values.
[[nodiscard]] Result<Config> read_settings_document(std::string_view text);

// The checks of the values, in their fixed order; the first failure is the error.
[[nodiscard]] Result<void> check_settings(const Config& c);

}  // namespace ostrel::config
