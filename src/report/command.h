#pragma once
// The `report` command: the store overview as text or JSON. Reads and writes nothing but
// the measured sizes it may add to the accounts' caches.

#include <ostream>

#include "base/error.h"
#include "config/effective.h"

namespace ostrel::report {

struct ReportCommand {
    bool json = false;
    bool quick = false;  // leave out what each archive occupies
};

// The quiet threshold is report.quiet_after_days in effect (--quiet-after-days merged in).
[[nodiscard]] Result<void> run_report(const config::EffectiveSettings& settings, const ReportCommand& command,
                                      std::ostream& out);

}  // namespace ostrel::report
