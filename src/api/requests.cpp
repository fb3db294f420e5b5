// Restore requests between the computers of an account: left under support access, collected
// by the computer they are addressed to, reported on, or withdrawn while they wait. What is
// asked for travels sealed; the store keeps and passes on the sealed text and never reads it.
#include <fmt/format.h>

#include "api/operations.h"
#include "api/support_reach.h"
#include "base/log.h"
#include "notify/notifier.h"
#include "serve/state.h"
#include "text/quote.h"

namespace ostrel::api {

namespace {

// This is 512 * 1024 bytes. The messages of the two 413 answers below spell the number out, so
// they have to change along with it.
constexpr std::size_t kLongestSealed = 524288;

// The answer to a request left.
struct LeftRequest {
    // The id the asking computer chose itself, handed back to it.
    std::string id;
    std::string state;
    std::uint64_t wait_seconds = 0;
};

// Being in the namespace of LeftRequest lets argument-dependent lookup on the tag find this
// overload. The quoted names are what clients read in the JSON, so renaming a member must not
// change them.
constexpr auto json_record(json::Tag<LeftRequest>) {
    using namespace ostrel::json;
    return record("LeftRequest", required("id", &LeftRequest::id), required("state", &LeftRequest::state),
                  required("wait_seconds", &LeftRequest::wait_seconds));
}

// The view of the collecting computer: who asked, when, and the sealed text it is to open. The
// rows keep the order the registry gave them.
std::vector<WaitingRequest> waiting_request_answers(const std::vector<RestoreRequestRow>& rows) {
    std::vector<WaitingRequest> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.id, r.from_device, r.from_label, r.created, r.sealed});
    return out;
}

// The view of the asking computer: whom it asked and how far the request has got. The sealed text
// it sent is not repeated.
std::vector<SentRequest> sent_request_answers(const std::vector<RestoreRequestRow>& rows) {
    std::vector<SentRequest> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.push_back({r.id, r.to_device, r.to_label, r.created, r.state, r.taken, r.finished, r.files, r.failed,
                       r.result});
    return out;
}

}  // namespace

// Of the handlers here this is the one that calls require_support; collecting, reporting and
// withdrawing do not. Everything that can refuse the request comes before the count, the notice
// and the log line, so those speak only of requests that were stored.
http::Task<http::Response> leave_request(Call& call) {
    auto body = co_await read_json_body<LeaveRequest>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const std::string& account = who->account;
    if (auto ok = require_support(call.state, account, who->device_id, "asking another computer to restore something");
        !ok)
        co_return api_error_response(ok.error());
    // The asking computer names the request, so sending the same one twice meets the 409 further
    // down instead of leaving a second request.
    if (!is_request_id(body->id))
        co_return api_error_response(ApiError::of(400, "a request is named with 32 hex digits"));
    // Exactly 524288 bytes still pass and 524289 do not. An empty text gets the same 413.
    if (body->sealed.empty() || body->sealed.size() > kLongestSealed)
        co_return api_error_response(ApiError::of(413, "a request may be up to 524288 bytes, sealed"));
    // The outer result tells whether the registry could be read, the inner one whether the account
    // has such a computer. The lookup is given the caller's account, so the 404 speaks of that
    // account alone.
    auto to = call.state.registry->find_account_device(account, body->to);
    if (!to) co_return api_error_response(store_error_status(std::move(to.error())));
    if (!*to) co_return api_error_response(ApiError::of(404, "there is no such computer on this account"));
    // A request to such a computer would sit waiting with nobody to collect it, so it is refused
    // while the asker can still choose another.
    if ((*to)->superseded_by || (*to)->revoked_at)
        co_return api_error_response(ApiError::of(
            409, "that computer has been replaced or signed out, and will not collect anything left for it"));
    // The registry needs the asker's whole row, label included. require_computer has just accepted
    // this computer, so a missing row is the store's own inconsistency and is answered 500, not
    // 404.
    auto from = call.state.registry->find_account_device(account, who->device_id);
    if (!from) co_return api_error_response(store_error_status(std::move(from.error())));
    if (!*from) co_return api_error_response(ApiError::of(500, "the computer asking is not in the registry"));
    auto made = call.state.registry->create_restore_request(account, body->id, **from, **to, body->sealed);
    if (!made) co_return api_error_response(store_error_status(std::move(made.error())));
    if (!*made) co_return api_error_response(ApiError::of(409, "a request by that name has been left here already"));
    call.state.activity->restore_requests_left.fetch_add(1);
    // When no name is found for the account, its identifier stands in, so the notice still says
    // which account is meant.
    std::string name = call.state.accounts->account_name(account).value_or(account);
    const std::string& from_label = (*from)->label;
    const std::string& to_label = (*to)->label;
    notify::notify(notify::NotifyEvent::restore_request, fmt::format("{} ({})", from_label, name),
                   fmt::format("{} asked {} to restore something to it, through {}.  What is asked for is sealed; "
                               "the store cannot read it.",
                               from_label, to_label, name));
    log_target("ostrel_store::api")->warn("{}: {} ({}) asked {} ({}) to restore something - request {}", account,
                            text::escape_controls(from_label), who->device_id, text::escape_controls(to_label),
                            (*to)->device_id, text::escape_controls(body->id));
    // count() drops the unit, so the registry's life must be held in seconds for wait_seconds to
    // be true.
    auto life = static_cast<std::uint64_t>(call.state.registry->restore_request_life().count());
    co_return json_answer(LeftRequest{body->id, "waiting", life});
}

http::Task<http::Response> list_requests(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    // Nothing here marks a request as collected. The computer says that itself by reporting
    // "taken" to report_request.
    auto rows = call.state.registry->waiting_restore_requests(who->account, who->device_id);
    if (!rows) co_return api_error_response(store_error_status(std::move(rows.error())));
    co_return json_answer(waiting_request_answers(*rows));
}

http::Task<http::Response> list_sent_requests(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto rows = call.state.registry->sent_restore_requests(who->account, who->device_id, 50);
    if (!rows) co_return api_error_response(store_error_status(std::move(rows.error())));
    co_return json_answer(sent_request_answers(*rows));
}

http::Task<http::Response> report_request(Call& call) {
    auto body = co_await read_json_body<RequestReport>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const std::string& state = body->state;
    // "waiting" is not among the states a computer may report, so a report cannot ask for a
    // request to be put back in the queue.
    if (state != "taken" && state != "done" && state != "failed" && state != "refused")
        co_return api_error_response(ApiError::of(400, "a request is taken, done, failed or refused"));
    // Unlike the request itself, the sealed text of a report may be missing or empty; only its
    // length is limited.
    if (body->sealed && body->sealed->size() > kLongestSealed)
        co_return api_error_response(
            ApiError::of(413, "what is said about a request may be up to 524288 bytes, sealed"));
    std::string id(call.param("id"));
    // Stays unset when the report has no sealed text, which the registry can tell from an empty
    // one. It is a view into the body, which outlives the call.
    std::optional<std::string_view> sealed;
    if (body->sealed) sealed = *body->sealed;
    auto out = call.state.registry->report_restore_request(who->account, who->device_id, id, state, body->files,
                                                           body->failed, sealed);
    if (!out) co_return api_error_response(store_error_status(std::move(out.error())));
    // The registry decides whether the report fits. In the 409 the state named is the one from its
    // outcome, not the one just reported.
    switch (out->kind) {
        case RequestReportOutcome::Kind::NoSuchRequest:
            co_return api_error_response(ApiError::of(404, "there is no such request for this computer"));
        case RequestReportOutcome::Kind::AlreadyInState:
            co_return api_error_response(ApiError::of(409, fmt::format("that request is already {}", out->state)));
        case RequestReportOutcome::Kind::Recorded: break;
    }
    if (state == "taken") {
        log_target("ostrel_store::api")->info("{}: {} collected the restore request {}", who->account, who->device_id,
                                text::escape_controls(id));
    } else {
        std::string counts;
        // The counts are logged only when files is given, and a missing failed is written as 0:
        // files of 12 alone gives " - 12 files restored, 0 not". The registry was handed both as
        // they came.
        if (body->files)
            counts = fmt::format(" - {} files restored, {} not", *body->files, body->failed.value_or(0));
        log_target("ostrel_store::api")->warn("{}: {} says the restore request {} is {}{}", who->account, who->device_id,
                                text::escape_controls(id), state,
                                counts);
    }
    co_return http::Response::empty(204);
}

http::Task<http::Response> withdraw_request(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    std::string id(call.param("id"));
    auto out = call.state.registry->withdraw_restore_request(who->account, who->device_id, id);
    if (!out) co_return api_error_response(store_error_status(std::move(out.error())));
    // One answer covers both a request no longer waiting and one that is not this computer's,
    // since the registry gives a plain false for either.
    if (!*out)
        co_return api_error_response(
            ApiError::of(409, "that request is not waiting any more, or is not this computer's to withdraw"));
    log_target("ostrel_store::api")->info("{}: {} withdrew the restore request {}", who->account, who->device_id,
                            text::escape_controls(id));
    co_return http::Response::empty(204);
}

}  // namespace ostrel::api
