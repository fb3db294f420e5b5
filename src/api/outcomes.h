#pragma once
// What follows from a computer's work beyond its own answer: the outcome of a client update
// told to the operator, an account's description files rewritten, and the summaries of a
// computer's archives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.h"
#include "api/guards.h"
#include "store/error.h"

namespace ostrel {
class AccountStore;
}

namespace ostrel::api {

// Logs an update's new state and tells the operator of one that is done or failed.
void record_update_outcome(const ServeState& state, std::string_view folder, std::string_view device_id,
                           std::string_view new_state, std::string_view version, std::string_view said);

// Moves the asking computer's update to `new_state` ("done" or "failed"); an outcome that
// changed the state is recorded. Anything but an active computer is passed over.
[[nodiscard]] Checked<void> settle_update(ServeState& state, const http::Headers& headers, std::string_view device_id,
                                          std::string_view new_state, std::string_view said,
                                          std::string_view version);

// The hourly look: gives up on updates nothing was heard of for more than `age` seconds;
// gives how many. Blocking.
std::uint64_t look_at_updates_under_way(const ServeState& state, std::uint64_t age);

// Rewrites account.json and computers.json of the account; every failure is swallowed (the
// writers log their own). Blocking.
void describe_account(const ServeState& state, std::string_view folder);

// One summary per set id, in the order given; the first listing error ends it. Blocking.
[[nodiscard]] StoreResult<std::vector<ArchiveSummary>> summarize_archives(AccountStore& store,
                                                                          const std::vector<std::string>& set_ids);

}  // namespace ostrel::api
