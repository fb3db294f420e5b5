// Client updates: the release a computer is asked to take, its reports on it, and a release it
// asks for itself where the operator allows that. None of these routes keeps the version
// floor, so a computer too old to be served can still be brought up to date.
#include <fmt/format.h>

#include "api/operations.h"
#include "api/outcomes.h"
#include "base/log.h"
#include "feed/feed.h"
#include "serve/state.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::api {

namespace {

// A taken release still not in place after this long did not install.
constexpr std::uint64_t kInstallerPatience = 1800;
// The longest text kept from a computer's own report. report_update cuts to it before the words
// reach the registry or the recorded outcome.
constexpr std::size_t kLongestSaid = 400;

// x-ostrel-version as this test reads it: visible ASCII, trimmed, not empty.
std::optional<std::string> reported_version(const http::Headers& headers) {
    // A missing, unprintable or blank header all give none, and get_wanted_update then settles
    // nothing and goes on to the release. " 1.4 " is read as "1.4".
    auto v = http::find_header(headers, "x-ostrel-version");
    if (!v) return std::nullopt;
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// An answer with no release in it: the client has nothing to do now.
http::Response no_update() { return json_answer(WantedAnswer{}); }

}  // namespace

// Answers the release this computer should take, and settles an open update on the way. The
// version the computer reports closes the update as done, or as failed after too long a wait;
// otherwise the release is looked up in the folder and offered, again if need be, until the
// computer reports an end.
http::Task<http::Response> get_wanted_update(Call& call) {
    auto who = require_computer(call.request.headers, call.state, false, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto row = call.state.registry->device_update_of(who->device_id);
    if (!row) co_return api_error_response(store_error_status(std::move(row.error())));
    // Only "wanted" and "taken" are open. With no row, or one already done or failed, there is
    // nothing to offer.
    if (!*row || ((*row)->state != "wanted" && (*row)->state != "taken")) co_return no_update();
    const DeviceUpdateRow& update = **row;

    if (auto v = reported_version(call.request.headers)) {
        // Two layers: empty means the update is still open, while a value says it was settled and
        // whether writing that down worked.
        std::optional<Checked<void>> settled;
        // Tested for both open states, so a computer that got the release some other way and never
        // reported "taken" is closed as done too.
        if (same_version(update.version, *v)) {
            settled = settle_update(call.state, call.request.headers, who->device_id, "done",
                                    fmt::format("running {}", *v), *v);
        } else if (update.state == "taken") {
            // The wait runs from the row's last change. At 1800 seconds the update stays open and
            // the release is offered again below; at 1801 it is settled as failed.
            std::uint64_t waited = seconds_since(update.changed_at, call.state.activity->clock());
            if (waited > kInstallerPatience)
                settled = settle_update(call.state, call.request.headers, who->device_id, "failed",
                                        fmt::format("still running {} {} after taking the release; the installer "
                                                    "did not take",
                                                    *v, time_words::duration_words(waited)),
                                        *v);
        }
        if (settled) {
            if (!*settled) co_return api_error_response(settled->error());
            // Once settled, the release must not be offered in the same answer, or the computer
            // would take again what it already runs or has just failed to install.
            co_return no_update();
        }
    }

    const ServeState& state = call.state;
    // The folder is read in a job, off the io thread. The lambda's references hold because this
    // coroutine waits for it.
    auto listed = co_await run_job([&] { return feed::read_releases(state.home, state.activity->clock()); });
    if (!listed) co_return api_error_response(listed.error());
    if (!*listed) co_return api_error_response(ApiError::of(500, listed->error()));
    // The pointer aims into the listing, which stays in this frame while the answer is filled.
    // Version, size, hash and notes come from the folder's record, not from the update's row.
    if (const Release* r = release_by_file(**listed, update.file)) {
        WantedAnswer answer;
        answer.wanted = WantedRelease{r->version, r->file, r->bytes, r->sha256, r->notes};
        co_return json_answer(answer);
    }
    // The file has left the folder since the update was asked for. Marking it failed closes the
    // row, so later polls end at the state test above instead of looking for the file again.
    auto failed = call.state.registry->set_update_state(
        who->device_id, "failed",
        fmt::format("the release {} is no longer in the store's releases folder", update.file));
    if (!failed) co_return api_error_response(store_error_status(std::move(failed.error())));
    co_return no_update();
}

// Writes down what a computer says about its update. The registry's earlier state decides both
// whether there was an update at all and whether the report is news.
http::Task<http::Response> report_update(Call& call) {
    auto body = co_await read_json_body<UpdateReport>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, false, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const std::string& state = body->state;
    // "wanted" is refused here: a computer can move its update forward or end it, but not put it
    // back to the start.
    if (state != "taken" && state != "done" && state != "failed")
        co_return api_error_response(ApiError::of(400, "the state is taken, done or failed"));
    std::string said(text::first_chars(body->said, kLongestSaid));
    auto before = call.state.registry->set_update_state(who->device_id, state, said);
    if (!before) co_return api_error_response(store_error_status(std::move(before.error())));
    // No earlier state means the computer has no update row, so there is nothing to report on.
    if (!*before) co_return api_error_response(ApiError::of(404, "this computer was not asked to update"));
    // Only a change of state is recorded as an outcome. A report of "failed" after "taken" is
    // recorded; the same "failed" sent again is not, though its words still go to the registry.
    if (**before != state) record_update_outcome(call.state, who->account, who->device_id, state, body->version, said);
    co_return http::Response::empty(204);
}

// Lets a computer order a release for itself. It only places the offer; the release's details are
// then fetched through get_wanted_update like any other.
http::Task<http::Response> ask_for_update(Call& call) {
    auto body = co_await read_json_body<AskOwnUpdate>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, false, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    // Refused before the folder is read, so a store that doesn't allow this does no file work for
    // it.
    if (!call.state.clients_may_self_update)
        co_return api_error_response(ApiError::of(403, "whoever runs this store rolls releases out; ask them"));
    const ServeState& state = call.state;
    auto listed = co_await run_job([&] { return feed::read_releases(state.home, state.activity->clock()); });
    if (!listed) co_return api_error_response(listed.error());
    if (!*listed) co_return api_error_response(ApiError::of(500, listed->error()));
    // The name from the request is only compared with the files listed. What goes into the offer
    // is the version and file of the record found.
    const Release* r = release_by_file(**listed, body->file);
    if (!r) co_return api_error_response(ApiError::of(404, fmt::format("there is no release called {} here", body->file)));
    if (auto offered = call.state.registry->offer_update(who->device_id, r->version, r->file, "the computer itself");
        !offered)
        co_return api_error_response(store_error_status(std::move(offered.error())));
    log_target("ostrel_store::api")->info("{}: {} asked for {} itself", who->account, who->device_id, r->version);
    co_return http::Response::empty(204);
}

}  // namespace ostrel::api
