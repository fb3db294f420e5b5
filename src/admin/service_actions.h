#pragma once
// Installing and removing the service from the settings page, and the threads that watch it.

#include <chrono>
#include <filesystem>
#include <optional>

#include "admin/state.h"
#include "serve/http/http.h"
#include "serve/http/task.h"

namespace ostrel::admin {

http::Task<http::Response> admin_install_service(AdminStatePtr st, http::Request& req);
http::Task<http::Response> admin_remove_service(AdminStatePtr st, http::Request& req);

// Reads the installer's outcome file every `pause`, at most `rounds` times: once the service
// is registered the store stops so that it can take over; a failure becomes the note.
void watch_service_install(const std::filesystem::path& outcome, AdminStatePtr st, int rounds = 300,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(500));
// The same for the remover; the store carries on either way.
void watch_service_removal(const std::filesystem::path& outcome, AdminStatePtr st, int rounds = 300,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(500));
// Removes the service from inside it; once removed, the store stops for good.
void remove_service_here(config::EffectiveSettings settings, std::optional<std::filesystem::path> settings_file,
                         bool with_tasks, AdminStatePtr st);

}  // namespace ostrel::admin
