/*
 * Finds a target's logger in spdlog's registry, or builds one over the default logger's sinks.
 */
#include "base/log.h"

#include <string>

#include <spdlog/spdlog.h>

namespace ostrel {

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    std::string name(target);
    if (auto registered = spdlog::get(name)) return registered;
    auto fallback = spdlog::default_logger();
    // Not registered, so a later call looks again and finds one set up since.
    auto logger = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(),
                                                   fallback->sinks().end());
    logger->set_level(fallback->level());
    return logger;
}

}  // namespace ostrel
