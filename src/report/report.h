#pragma once
// What the store holds, for the report command and for everything that reads the overview:
// the overview itself, measuring what runs occupy, and the report's text and JSON.

#include <string>

#include "report/measure.h"
#include "report/overview.h"

namespace ostrel::report {

// The report for a person; ends in a newline.
[[nodiscard]] std::string report_text(const StoreOverview& overview);
// The overview as JSON indented by two spaces, every absent value null; no final newline.
[[nodiscard]] std::string report_json(const StoreOverview& overview);

}  // namespace ostrel::report
#include "report/command.h"
