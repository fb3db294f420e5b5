#pragma once
// Telling the service manager how the service is doing. Under systemd's Type=notify the unit
// counts as started only once the store says it is ready, so that "systemctl start" and
// "service install" report a store that is serving, not one that is still on its way up or
// about to fail. Without the notify socket (a store started by hand) these do nothing.

#include <string_view>

namespace ostrel::platform {

// The store is up; `status` is the line "systemctl status" shows.
void tell_ready(std::string_view status);
// A new status line, while running or stopping.
void tell_status(std::string_view status);
// The store has begun to stop in order.
void tell_stopping();

// Whether this process was started by the service manager: systemd gives each unit it starts
// INVOCATION_ID, and a Type=notify unit NOTIFY_SOCKET.
[[nodiscard]] bool started_by_service_manager();

}  // namespace ostrel::platform
