#pragma once
// The serve run on the console, and the fingerprint of the certificate it serves.

#include "base/error.h"
#include "config/effective.h"

namespace ostrel {

// Serves until stopped: true when the store is to be started again.
[[nodiscard]] Result<bool> serve_on_console(const config::EffectiveSettings& settings);

// Serves as the service manager's service (`service run`): stopped by SIGTERM; answers the
// exit status, 0 after a stop, 3 to be started again, 1 after an error (logged).
[[nodiscard]] Result<int> serve_as_service(const config::EffectiveSettings& settings);

// Prints the fingerprint of the certificate the store serves, making its own when missing.
[[nodiscard]] Result<void> print_fingerprint(const config::ServeSettings& settings);

}  // namespace ostrel
