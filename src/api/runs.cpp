// Archives and runs: a computer's archives listed, an archive's owner, runs posted and read
// back. A run is taken only when the account holds every chunk it names; what follows a
// recorded run (seen, activity, the description files, measuring) never refuses it.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/background.h"
#include "api/operations.h"
#include "api/outcomes.h"
#include "api/support_reach.h"
#include "base/log.h"
#include "describe/describe.h"
#include "letters/letters.h"
#include "records/snapshot.h"
#include "report/measure.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/runs.h"

namespace ostrel::api {

namespace {

// The body of post_run's answer. A run just recorded and a run that was already there answer in
// this same shape, so a client that sends again after a lost answer needs no second way to read
// it.
struct StampAnswer {
    std::string stamp;
};
constexpr auto json_record(json::Tag<StampAnswer>) {
    using namespace ostrel::json;
    return record("StampAnswer", required("stamp", &StampAnswer::stamp));
}

// The first row of that device id, or none.
const DeviceRow* device_row_by_id(const std::vector<DeviceRow>& rows, std::string_view device_id) {
    // The pointer aims into the caller's vector, so it is good only while that vector lives
    // unchanged. Both callers copy what they need from the row while the listing is still in
    // scope.
    for (const auto& r : rows)
        if (r.device_id == device_id) return &r;
    return nullptr;
}

// Turns a name that is_store_name refuses into the API's error. archive_owner and post_run call it
// before the name reaches the registry, so no owner is looked up and no claim is made under a
// refused name.
Checked<void> check_set_id(std::string_view set) {
    if (is_store_name(set)) return {};
    return tl::unexpected(store_error_status(StoreError::bad_name(std::string(set))));
}

// Measuring what the account's newest runs occupy, left to the one worker after the answer.
void measure_later(const std::shared_ptr<AccountStore>& store, const std::string& account, const std::string& set) {
    // The job holds its own share of the store and its own copy of the set's name, because it may
    // run after the request and its locals are gone. The queue's key is account and set together,
    // so the same set name under two accounts is two different pieces of work.
    auto work = [store, set] { report::measure_after_run(store, set); };
    if (!after_run_queue().push(account + "/" + set, std::move(work)))
        log_target("ostrel_store::api")->debug("{}: measuring {} is waiting already, or the queue is full", account, set);
}

// Everything after a run is recorded; none of it refuses the run.
void after_recorded_run(ServeState& state, const SignedInComputer& who, const std::string& set,
                        std::string_view body) {
    // A failed note of the last visit is only logged, and the steps below still run.
    auto log = log_target("ostrel_store::api");
    if (auto seen = state.registry->set_last_seen(who.device_id); !seen)
        log->warn("could not note {} as seen: {}", who.device_id, seen.error().message());
    // Everything from here on is built from the run's header. A body whose header can't be read
    // stays recorded, but gets no letter, activity, description or measuring.
    auto header = read_snapshot_header(body);
    if (!header) return;
    // The letter goes through the letters' own bounded queue: never a thread per run.
    if (header->completed)
        letters::queue_backup_done_letter(*state.registry, *state.accounts, who.account, who.device_id, set,
                                          header->file_count);
    state.activity->note_activity(who.account, who.device_id, ActivityKind::RunRecorded, 0);
    RecentRun recent;
    recent.account = who.account;
    recent.device_id = who.device_id;
    recent.set_id = set;
    // Clamped at 0 before the cast to unsigned: a clock reading of -1 would otherwise become
    // 18446744073709551615 seconds. The file count below is treated the same way, since the
    // header's number is signed too.
    recent.recorded = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.activity->clock().seconds_since_1970()));
    recent.files = static_cast<std::uint64_t>(std::max<std::int64_t>(0, header->file_count));
    recent.completed = header->completed;
    state.activity->note_run_recorded(std::move(recent));

    // The label stays empty when the devices can't be listed or hold no row for this computer, and
    // the archive's description is then written with the device id alone.
    std::string label;
    if (auto devices = state.registry->account_devices(who.account))
        if (const DeviceRow* row = device_row_by_id(*devices, who.device_id)) label = row->label;
    // The account is opened afresh here because the measuring job needs a shared pointer it can
    // keep. If it can't be opened, the description and the measuring are skipped without an error.
    if (auto store = state.chunk_store.open_account(who.account)) {
        describe::write_archive_json(set_folder(**store, set), set, *header, OwningComputer{who.device_id, label});
        measure_later(*store, who.account, set);
    }
}

// The steps the two run reads share: the computer, its reach to the archive, the read noted
// (before the store is opened, so a read that fails later is noted too), the account opened.
Checked<std::shared_ptr<AccountStore>> open_archive_to_read(Call& call) {
    ServeState& state = call.state;
    // Sign-in comes first because the account and device it yields are what the archive check, the
    // activity note and the store lookup all go by.
    auto who = require_computer(call.request.headers, state, true, call.request.peer);
    if (!who) return tl::unexpected(std::move(who.error()));
    const std::string_view set = call.param("set");
    // Passes for the caller's own archive and for one without an owner. Another computer's archive
    // needs live support access and the same group, and a refusal ends the read before it is noted
    // or the store is opened.
    if (auto ok = require_archive_access(state, who->account, who->device_id, set); !ok)
        return tl::unexpected(std::move(ok.error()));
    state.activity->note_snapshot_read(who->account, who->device_id, set);
    auto store = state.chunk_store.open_account(who->account);
    if (!store) return tl::unexpected(store_error_status(std::move(store.error())));
    return std::move(*store);
}

}  // namespace

// Lists only the sets the registry gives to the calling computer. Other computers' archives are
// listed by support_archives, which asks for support access first.
http::Task<http::Response> list_archives(Call& call) {
    ServeState& state = call.state;
    auto who = require_computer(call.request.headers, state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto opened = state.chunk_store.open_account(who->account);
    if (!opened) co_return api_error_response(store_error_status(std::move(opened.error())));
    AccountStore& store = **opened;
    auto sets = state.registry->owned_sets(who->account, who->device_id);
    if (!sets) co_return api_error_response(store_error_status(std::move(sets.error())));

    // The job borrows the store and the set list by reference. Both are locals of this coroutine,
    // which stays suspended with them until the job is done, so nothing needs to be copied.
    auto sets_list_job = [&store, &sets] { return summarize_archives(store, *sets); };
    auto summaries = co_await run_job(sets_list_job);
    // Two errors are possible, one inside the other: the outer one says the job itself did not
    // finish, the inner one that it ran and the store reported a failure.
    if (!summaries) co_return api_error_response(summaries.error());
    if (!*summaries) co_return api_error_response(store_error_status(std::move(summaries->error())));
    co_return json_answer(**summaries);
}

// Tells a computer who owns an archive name. A name without an owner is no error: the answer then
// carries the set id and leaves the other fields at their defaults.
http::Task<http::Response> archive_owner(Call& call) {
    ServeState& state = call.state;
    auto who = require_computer(call.request.headers, state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const std::string set(call.param("set"));
    if (auto ok = check_set_id(set); !ok) co_return api_error_response(ok.error());
    auto owner = state.registry->set_owner(who->account, set);
    if (!owner) co_return api_error_response(store_error_status(std::move(owner.error())));
    SetOwnerAnswer answer;
    answer.set_id = set;
    if (*owner) {
        auto devices = state.registry->account_devices(who->account);
        if (!devices) co_return api_error_response(store_error_status(std::move(devices.error())));
        // An owner whose row is not in the account's listing still gets its device id into the
        // answer; only the label is left out.
        if (const DeviceRow* row = device_row_by_id(*devices, **owner)) answer.label = row->label;
        answer.mine = **owner == who->device_id;
        answer.device_id = **owner;
    }
    co_return json_answer(answer);
}

// The access check and the read note happen inside open_archive_to_read. The shared pointer it
// returns is kept in this frame, so the account stays open while the runs are listed.
http::Task<http::Response> get_set_runs(Call& call) {
    auto store = open_archive_to_read(call);
    if (!store) co_return api_error_response(store.error());
    auto runs = list_runs(**store, call.param("set"));
    if (!runs) co_return api_error_response(store_error_status(std::move(runs.error())));
    co_return http::Response::json(200, write_run_listing(*runs));
}

// Takes a run in a fixed order: sign-in, body, the checks on room, key, plan and name, the claim
// on the set, the look for an earlier copy, the recording, and the work that follows. Nothing is
// written to the account's runs until every check has passed.
http::Task<http::Response> post_run(Call& call) {
    ServeState& state = call.state;
    // The computer first, so that its run may be as long as its account's share allows.
    auto who = require_computer(call.request.headers, state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    // The callback is optional, and it has to be called before the body is read, since it is what
    // ties the body's allowed length to the account.
    if (call.request.body_owner_known) call.request.body_owner_known(who->account);
    auto body = co_await read_raw_body(call.request);
    // read_raw_body fails with a finished response rather than an ApiError, so it is passed on as
    // it stands.
    if (!body) co_return std::move(body.error());
    if (auto ok = require_room(state); !ok) co_return api_error_response(ok.error());
    auto opened = state.chunk_store.open_account(who->account);
    if (!opened) co_return api_error_response(store_error_status(std::move(opened.error())));
    AccountStore& store = **opened;
    if (auto ok = require_key_id(call.request.headers, store); !ok) co_return api_error_response(ok.error());
    if (auto ok = require_plan(state, who->account); !ok) co_return api_error_response(ok.error());
    const std::string set(call.param("set"));
    // The name is checked before the claim, so a refused name never gets an owner in the registry.
    if (auto ok = check_set_id(set); !ok) co_return api_error_response(ok.error());
    if (auto claimed = state.registry->claim_set(who->account, set, who->device_id); !claimed)
        co_return api_error_response(store_error_status(std::move(claimed.error())));

    // A client that lost the answer may send the same run again. It gets the stamp of the first
    // recording, and returning here also means no second letter, activity entry or measuring for
    // the same run.
    if (auto stamp = run_already_recorded(store, set, *body)) {
        log_target("ostrel_store::api")->info("{}: {} sent the run {} of {} again; it was already recorded", who->account,
                                who->device_id, *stamp, set);
        co_return json_answer(StampAnswer{std::move(*stamp)});
    }

    const std::string& run = *body;
    // Borrows the store, the set's name and the body from this frame, which the co_await below
    // keeps alive until the recording ends.
    auto record_run_job = [&store, &set, &run] { return record_run(store, set, run); };
    auto recorded = co_await run_job(record_run_job);
    if (!recorded) co_return api_error_response(recorded.error());
    if (!*recorded) co_return api_error_response(store_error_status(std::move(recorded->error())));

    // Best effort, and file writes with flushes: off the io thread, and never a refusal.
    const SignedInComputer& computer = *who;
    // The client's answer waits for this job, but not for the measuring, which after_recorded_run
    // only queues. The returned true is there just to give run_job a value to hand back.
    auto after_job = [&state, &computer, &set, &run] {
        after_recorded_run(state, computer, set, run);
        describe_account(state, computer.account);
        return true;
    };
    // Reached only when the job itself broke off. The run is recorded by now, so the stamp is
    // answered all the same; an error here would make the client think its backup was not taken.
    if (auto after = co_await run_job(after_job); !after)
        log_target("ostrel_store::api")->warn("{}: what follows a recorded run stopped early: {}", who->account,
                                after.error().message);
    co_return json_answer(StampAnswer{std::move(**recorded)});
}

// Hands back the stored run's text as the JSON body without parsing it. As in get_set_runs, the
// access check and the read note are already done when the store comes back.
http::Task<http::Response> get_run(Call& call) {
    auto store = open_archive_to_read(call);
    if (!store) co_return api_error_response(store.error());
    auto run = read_run(**store, call.param("set"), call.param("stamp"));
    if (!run) co_return api_error_response(store_error_status(std::move(run.error())));
    co_return http::Response::json(200, std::move(*run));
}

}  // namespace ostrel::api
