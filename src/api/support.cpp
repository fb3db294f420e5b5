// Support access: opened with the account's own sign-in for one of its computers, which may
// then read the account's other computers' archives until it goes unused for the idle time.
#include <fmt/format.h>

#include "api/operations.h"
#include "api/outcomes.h"
#include "api/support_reach.h"
#include "base/log.h"
#include "notify/notifier.h"
#include "serve/state.h"
#include "text/quote.h"

namespace ostrel::api {

namespace {

// Accepts a tab and the bytes 0x20 to 0x7e. A UTF-8 letter such as é, whose first byte is 0xc3,
// makes the whole value unacceptable, and open_support then answers 400 without asking the
// registry.
bool printable_header(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// The rows of one group: both without a group, or both with the very same text.
std::vector<DeviceRow> same_group_computers(std::vector<DeviceRow> rows, const std::optional<std::string>& group) {
    // The comparison is between optionals: two rows without a group match, a row without one does
    // not match a row whose group is an empty text, and "Lab" and "lab" are different groups.
    std::erase_if(rows, [&](const DeviceRow& r) { return r.computer_group != group; });
    return rows;
}

}  // namespace

// Needs two proofs in one request: the account's own sign-in, and in x-ostrel-device the
// credential of the computer that is to get the access. The grant goes to that computer, not to
// the sign-in, and it is the device id that require_support later asks the registry about.
http::Task<http::Response> open_support(Call& call) {
    auto who = require_account(call.request.headers, call.state, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const std::string& account = *who;
    auto device_header = call.request.header("x-ostrel-device");
    if (!device_header || !printable_header(*device_header))
        co_return api_error_response(
            ApiError::of(400, "support access is for a computer: name it with its own credential"));
    auto found = call.state.registry->device_by_credential(*device_header);
    if (!found) co_return api_error_response(store_error_status(std::move(found.error())));
    // An unknown credential, one that is no longer active and one from another account all get the
    // same 403, so the answer does not tell which of the three it was. The empty result has to be
    // tested first, since the other two tests read through it.
    if (!*found || (*found)->kind != CredentialState::Kind::Active || (*found)->account != account) {
        log_target("ostrel_store::api")->warn("support access was asked for on {} for a computer that is not a current one of its own",
                                account);
        co_return api_error_response(ApiError::of(403, "that is not a current computer on this account"));
    }
    std::string device_id = (*found)->device_id;
    if (auto granted = call.state.registry->grant_support(account, device_id); !granted)
        co_return api_error_response(store_error_status(std::move(granted.error())));
    auto row = call.state.registry->find_account_device(account, device_id);
    if (!row) co_return api_error_response(store_error_status(std::move(row.error())));
    // The label serves the log, the notice and the answer only. A missing row leaves it empty and
    // does not undo the grant.
    std::string label = *row ? (*row)->label : std::string();
    log_target("ostrel_store::api")->warn(
        "support access was granted to {} ({}) on {}: it may read the account's other archives until it goes unused",
        text::escape_controls(label), device_id, account);
    // The notice shows the account's name, or its id when no name can be had.
    std::string name = call.state.accounts->account_name(account).value_or(account);
    // The idle time is in seconds, and the client gets it so. The notice divides by 60 and drops
    // the rest: 1800 reads as 30 minutes, and so does 1859.
    auto idle = static_cast<std::uint64_t>(call.state.registry->support_idle_time().count());
    notify::notify(notify::NotifyEvent::support_granted, fmt::format("{} ({})", label, name),
                   fmt::format("Somebody at {} presented {}'s own sign-in, so that computer may read the account's "
                               "other computers' backups until the access goes unused for {} minutes.",
                               label, name, idle / 60));
    co_return json_answer(SupportGrant{std::move(label), idle});
}

// May be called whether or not access is open: end_support only decides if a line is logged, the
// restore is finished either way, and the answer is 204.
http::Task<http::Response> close_support(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    if (call.state.registry->end_support(who->device_id, "closed"))
        log_target("ostrel_store::api")->info("support access for {} on {} was closed", who->device_id, who->account);
    // The restore made under the access ends with it and is written down at once.
    if (auto restore = call.state.activity->finish_restore(who->device_id)) {
        // finish_restore has already taken the restore out of the running activity, so a failed
        // write is logged and the closing still succeeds.
        if (auto written = call.state.registry->record_restore(*restore); !written)
            log_target("ostrel_store::api")->warn("could not write down a restore: {}", written.error().message());
    }
    co_return http::Response::empty(204);
}

// Lists the account's computers for a caller with live support access. A support computer gets the
// whole listing; another caller gets the rows of its own group, its own row among them.
http::Task<http::Response> support_computers(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    if (auto ok = require_support(call.state, who->account, who->device_id, "the list of the account's computers"); !ok)
        co_return api_error_response(ok.error());
    auto rows = call.state.registry->account_devices(who->account);
    if (!rows) co_return api_error_response(store_error_status(std::move(rows.error())));
    auto mine = call.state.registry->find_account_device(who->account, who->device_id);
    if (!mine) co_return api_error_response(store_error_status(std::move(mine.error())));
    // The rows are moved into the filter and the shorter list is put back in their place. The test
    // is the one require_same_group makes, so the list agrees with what support_archives will let
    // the caller open.
    if (*mine && !(*mine)->support_computer) *rows = same_group_computers(std::move(*rows), (*mine)->computer_group);
    co_return http::Response::json(200, write_device_rows(*rows));
}

// Lists the archives of one other computer. The checks run from support access to the computer's
// existence to its group, and the store is opened only after all three.
http::Task<http::Response> support_archives(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    constexpr std::string_view detail = "the list of another computer's archives";
    if (auto ok = require_support(call.state, who->account, who->device_id, detail); !ok)
        co_return api_error_response(ok.error());
    std::string other(call.param("device"));
    auto row = call.state.registry->find_account_device(who->account, other);
    if (!row) co_return api_error_response(store_error_status(std::move(row.error())));
    // This has to come before the group check, because require_same_group lets a missing row pass.
    // Without it, an unknown device id would go on to the archive listing.
    if (!*row) co_return api_error_response(ApiError::of(404, "there is no such computer on this account"));
    if (auto ok = require_same_group(call.state, who->account, who->device_id, other, detail); !ok)
        co_return api_error_response(ok.error());
    auto store = call.state.chunk_store.open_account(who->account);
    if (!store) co_return api_error_response(store_error_status(std::move(store.error())));
    auto sets = call.state.registry->owned_sets(who->account, other);
    if (!sets) co_return api_error_response(store_error_status(std::move(sets.error())));
    AccountStore& account_store = **store;
    // The lambda borrows the store and the set list from this frame, which lives on until the job
    // ends. As in list_archives, the outer error is the job's and the inner one the store's.
    auto summaries = co_await run_job([&] { return summarize_archives(account_store, *sets); });
    if (!summaries) co_return api_error_response(summaries.error());
    if (!*summaries) co_return api_error_response(store_error_status(std::move(summaries->error())));
    co_return json_answer(**summaries);
}

}  // namespace ostrel::api
