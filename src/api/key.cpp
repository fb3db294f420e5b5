// The account's key: the key id every pack and run must name, and the wrapped copies a new
// or repaired computer fetches to unlock the account's backups.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/background.h"
#include "api/operations.h"
#include "base/log.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/keys.h"
#include "text/quote.h"

namespace ostrel::api {

namespace {

// Serves the reading and recording of an account's key id and of its wrapped copies. Each handler
// gets its account from the computer that `require_computer` lets through, not from the body, so a
// computer reaches only its own account's store. The two posts read their body before that check,
// and any failed step answers at once. Listing the copies goes through `run_job`, while recording
// an id and keeping a copy run directly in the handler.
struct KeyRecorded {
    std::string key_id;
    bool recorded = false;
};
// Sent only once the copy has been written. A failure answers with an error instead, so `kept` is
// not set to false here.
struct CopyKept {
    bool kept = true;
};
constexpr auto json_record(json::Tag<KeyRecorded>) {
    using namespace ostrel::json;
    return record("KeyRecorded", required("key_id", &KeyRecorded::key_id),
                  required("recorded", &KeyRecorded::recorded));
}
constexpr auto json_record(json::Tag<CopyKept>) {
    using namespace ostrel::json;
    return record("CopyKept", required("kept", &CopyKept::kept));
}

// The wrapped copy of the body names the key being recorded.
bool names_key(const json::Value& wrapped, std::string_view key_id) {
    // A value that is no object, has no `key_id`, or holds one that is not a string counts as a
    // mismatch, just as a different id does.
    const json::Value* id = wrapped.is_object() ? wrapped.find("key_id") : nullptr;
    return id && id->as_string() && *id->as_string() == key_id;
}

}  // namespace

http::Task<http::Response> get_account_key(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto opened = call.state.chunk_store.open_account(who->account);
    if (!opened) co_return api_error_response(store_error_status(std::move(opened.error())));
    AccountStore& store = **opened;
    AccountKeyAnswer answer;
    answer.key_id = recorded_key_id(store);

    // The job borrows `store`, which `opened` gives access to. Both are locals of this coroutine,
    // so they outlive the wait.
    auto account_key_job = [&store] { return list_wrapped_keys(store); };
    auto listed = co_await run_job(account_key_job);
    // Two layers can fail: the outer one is the job itself and already carries an API error, the
    // inner one is the store's own error and has to be given a status first.
    if (!listed) co_return api_error_response(listed.error());
    if (!*listed) co_return api_error_response(store_error_status(std::move(listed->error())));
    answer.wrapped = std::move(**listed);
    co_return json_answer(answer);
}

http::Task<http::Response> record_account_key(Call& call) {
    auto body = co_await read_json_body<RecordKey>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto opened = call.state.chunk_store.open_account(who->account);
    if (!opened) co_return api_error_response(store_error_status(std::move(opened.error())));
    AccountStore& store = **opened;

    // Checked before `record_key`, so a refused request leaves no id behind. With `key_id` "k1"
    // and a copy naming "k2", the answer is 400 and nothing is recorded.
    if (body->wrapped && !names_key(*body->wrapped, body->key_id))
        co_return api_error_response(
            ApiError::of(400, "the wrapped copy is of a different key from the one being recorded"));
    auto recorded = record_key(store, body->key_id);
    if (!recorded) co_return api_error_response(store_error_status(std::move(recorded.error())));

    if (body->wrapped) {
        // The same key posted again still keeps its copy when none is kept: the first post may
        // have recorded the id and then failed to write the copy, and its retry must not be
        // answered as a success while no copy exists.
        bool keep = *recorded;
        if (!keep) {
            auto list_job = [&store] { return list_wrapped_keys(store); };
            auto kept = co_await run_job(list_job);
            if (!kept) co_return api_error_response(kept.error());
            if (!*kept) co_return api_error_response(store_error_status(std::move(kept->error())));
            // A copy already there wins: the posted one is dropped and the request still succeeds.
            keep = (*kept)->empty();
        }
        if (keep) {
            if (auto ok = keep_wrapped_key(store, json::write(*body->wrapped)); !ok)
                co_return api_error_response(store_error_status(std::move(ok.error())));
        }
    }
    if (*recorded)
        log_target("ostrel_store::api")->info("{}: {} set up the account's key, {}", who->account, who->device_id,
                                text::escape_controls(body->key_id));
    // `recorded` speaks of the id alone: a retry that has just written the missing copy still
    // answers false.
    co_return json_answer(KeyRecorded{body->key_id, *recorded});
}

http::Task<http::Response> record_wrapped_key(Call& call) {
    auto body = co_await read_raw_body(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto opened = call.state.chunk_store.open_account(who->account);
    if (!opened) co_return api_error_response(store_error_status(std::move(opened.error())));
    // The body goes to the store as it was received, whereas `record_account_key` writes its
    // parsed copy out again as JSON.
    if (auto ok = keep_wrapped_key(**opened, *body); !ok)
        co_return api_error_response(store_error_status(std::move(ok.error())));
    log_target("ostrel_store::api")->info("{}: {} added a wrapped copy of the account's key", who->account, who->device_id);
    co_return json_answer(CopyKept{});
}

}  // namespace ostrel::api
