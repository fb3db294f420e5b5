// Ping, health and whoami: whether a store answers, how it is, and who it takes a computer
// to be.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "api/operations.h"
#include "base/version.h"
#include "serve/serve.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/keys.h"
#include "store/totals.h"

namespace ostrel::api {

http::Task<http::Response> ping(Call&) { co_return http::Response::text(200, "ostrel-store"); }

// The report is fetched inside run_job, so the probe is awaited rather than run in the coroutine
// itself. A kept report is preferred, with 30 seconds passed as its limit; without one, a fresh
// probe is made and kept for later calls.
http::Task<http::Response> health(Call& call) {
    ServeState& state = call.state;
    auto report = co_await run_job([&state] {
        if (auto kept = state.activity->cached_health(std::chrono::seconds(30))) return *kept;
        HealthReport fresh = serve::probe_health(state);
        state.activity->keep_health(fresh);
        return fresh;
    });
    // A job that did not finish is answered plainly and not logged.
    if (!report) co_return http::Response::text(500, report.error().message);
    // The body is the full report either way; only the status "failing" turns the code into 503,
    // any other status answers 200.
    co_return json_answer(report->status == "failing" ? 503 : 200, *report);
}

// Each step needs the one before: the guard gives the account, the account opens its store, and
// the store gives the totals. The first failure ends the call with its own error answer.
http::Task<http::Response> whoami(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    ServeState& state = call.state;
    auto store = state.chunk_store.open_account(who->account);
    if (!store) co_return api_error_response(store_error_status(std::move(store.error())));
    auto totals = account_totals(**store);
    if (!totals) co_return api_error_response(store_error_status(std::move(totals.error())));

    const auto& accounts = *state.accounts;
    WhoamiAnswer a;
    a.account = who->account;
    a.device_id = who->device_id;
    // An account without a recorded name is shown by its account value, so display is always
    // filled.
    a.display = accounts.account_name(who->account).value_or(who->account);
    a.identity = (*store)->identity();
    a.chunks = totals->chunks;
    a.bytes = totals->bytes;
    // The quota is unsigned but the answer's field is signed, so it is capped first:
    // 9223372036854775808 is written as 9223372036854775807 instead of turning negative.
    if (auto quota = accounts.account_quota(who->account))
        a.quota_bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(*quota, INT64_MAX));
    a.expires = accounts.account_expires_text(who->account);
    a.max_computers = accounts.account_max_computers(who->account);
    a.store_name = state.name;
    a.key_id = recorded_key_id(**store);
    a.retention = state.retention;
    a.store_version = std::string(kStoreVersion);
    a.oldest_client = std::string(kOldestClient);
    co_return json_answer(a);
}

}  // namespace ostrel::api
