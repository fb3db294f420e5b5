#pragma once
// How far a computer reaches beyond its own archives: support access, the group it reaches
// within, and the check an archive read goes through. Refusals are 403 with the word
// "required", "lapsed" or "group" in x-ostrel-support, counted, logged and noted in the
// registry (one note per computer and detail an hour).

#include <string>
#include <string_view>

#include "api/guards.h"
#include "records/device_row.h"

namespace ostrel::api {

// Passes while the caller holds live support access.
[[nodiscard]] Checked<void> require_support(ServeState& state, std::string_view account, std::string_view caller,
                                            std::string_view detail);
// Passes when the other computer is the caller, either row is missing, the caller is a
// support computer, or both are in the same group (no group on both counts as the same).
[[nodiscard]] Checked<void> require_same_group(ServeState& state, std::string_view account, std::string_view caller,
                                               std::string_view other, std::string_view detail);
// "the group {name}", or "no group".
[[nodiscard]] std::string group_text(const DeviceRow& row);
// An archive the caller owns, or that nobody owns, passes; another's needs support access
// and the same group.
[[nodiscard]] Checked<void> require_archive_access(ServeState& state, std::string_view account,
                                                   std::string_view caller, std::string_view set_id);
// 32 characters of 0-9 and a-f: the name of a restore request.
[[nodiscard]] bool is_request_id(std::string_view text);

}  // namespace ostrel::api
