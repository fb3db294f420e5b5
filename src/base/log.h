#pragma once
// The logger of one module target ("store", "serve", "describe", ...). Logging set-up
// registers a logger per target with its filter; a target it has not registered yet logs
// through the default logger's sinks at the default logger's level.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace ostrel {

[[nodiscard]] std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace ostrel
