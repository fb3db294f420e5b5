#pragma once
// The operations the router calls, one function per route, grouped by topic into one file
// each (packs.cpp, runs.cpp, enrol.cpp, chunks.cpp, key.cpp, support.cpp, requests.cpp,
// mail.cpp, updates.cpp, releases.cpp, provision.cpp, computers.cpp; ping, health and whoami
// in basics.cpp). Internal to the api module.
//
// How an operation is written:
// - Signature: `http::Task<http::Response> name(Call& call)`. `call.request` is the request,
//   `call.state` the serve run's ServeState (alive for the whole call; `call.shared` when a
//   job must hold it), `call.param("hash")` a path parameter, percent-decoded, unchecked.
// - Body first: a route taking a JSON body starts with
//     auto body = co_await read_json_body<Record>(call.request);
//     if (!body) co_return std::move(body.error());
//   (a run or a wrapped key: read_raw_body), and only then its guard, so a body that cannot
//   be read is refused whatever the credential. The pack upload alone reads its body later,
//   after the computer check, the pack rate and the uploads permit.
// - Guard: `auto who = require_computer(call.request.headers, call.state, true);` (false on the
//   release and update routes), or require_account / require_provisioning_key; on a refusal
//   `co_return api_error_response(who.error());`.
// - Errors: every refusal is an ApiError made into an answer by api_error_response; a
//   StoreError becomes one through store_error_status. Answers with a record go through
//   json_answer (answers.h).
// - Where it runs: the router moves every operation but ping onto the blocking pool before it
//   starts, and a body read brings it back there, so the guards (a password's hash, the
//   registry's lookup of a credential), registry calls and the account's store never run on
//   an io thread (the io-thread check stops the program if they do).
// - Blocking work (packs, chunk reads, listings of runs, the releases folder, the accounts
//   file, health probes) runs as `auto r = co_await run_job([&] { ... });`, which gives the
//   job's value or, when the job threw, the 500 ApiError of job_failure with its text; on the
//   pool it runs in place, without a hand-off.
//   A job lambda that captures by value anything with a destructor (a string, a shared_ptr)
//   must be named first and then passed (g++ 12 destroys such a temporary twice, task.h):
//       auto job = [set] { return list(set); };  auto r = co_await run_job(job);

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/answers.h"
#include "api/bodies.h"
#include "api/error.h"
#include "api/guards.h"
#include "serve/http/http.h"
#include "serve/http/task.h"

namespace ostrel::api {

struct Call {
    http::Request& request;
    ServeState& state;
    const std::shared_ptr<ServeState>& shared;
    std::vector<std::pair<std::string_view, std::string>> params;

    // The value of a path parameter, empty when the route has none of that name.
    [[nodiscard]] std::string_view param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (k == name) return v;
        return {};
    }
};

using Operation = http::Task<http::Response> (*)(Call&);

// Runs fn as a blocking job and gives its value, or the 500 refusal naming why it did not
// finish (it threw).
template <class F>
auto run_job(F fn) -> http::Task<tl::expected<std::invoke_result_t<F&>, ApiError>> {
    using R = std::invoke_result_t<F&>;
    std::optional<R> value;
    std::string failure;
    try {
        value.emplace(co_await http::blocking(std::move(fn)));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "the job ended without an answer";
    }
    if (!value) co_return tl::unexpected(job_failure(failure));
    co_return std::move(*value);
}

// The answer of a route whose work this build does not do yet.
[[nodiscard]] http::Response not_done_yet();

// basics.cpp
http::Task<http::Response> ping(Call& call);
http::Task<http::Response> health(Call& call);
http::Task<http::Response> whoami(Call& call);

// key.cpp
http::Task<http::Response> get_account_key(Call& call);
http::Task<http::Response> record_account_key(Call& call);
http::Task<http::Response> record_wrapped_key(Call& call);

// mail.cpp
http::Task<http::Response> get_account_mail(Call& call);
http::Task<http::Response> post_account_mail(Call& call);
http::Task<http::Response> get_device_mail(Call& call);
http::Task<http::Response> post_device_mail(Call& call);

// enrol.cpp
http::Task<http::Response> enroll(Call& call);

// computers.cpp
http::Task<http::Response> list_computers(Call& call);
http::Task<http::Response> sign_out_self(Call& call);

// updates.cpp
http::Task<http::Response> get_wanted_update(Call& call);
http::Task<http::Response> report_update(Call& call);
http::Task<http::Response> ask_for_update(Call& call);

// chunks.cpp
http::Task<http::Response> post_missing_chunks(Call& call);
http::Task<http::Response> get_chunk(Call& call);

// packs.cpp
http::Task<http::Response> upload_pack(Call& call);

// runs.cpp
http::Task<http::Response> list_archives(Call& call);
http::Task<http::Response> archive_owner(Call& call);
http::Task<http::Response> get_set_runs(Call& call);
http::Task<http::Response> post_run(Call& call);
http::Task<http::Response> get_run(Call& call);

// support.cpp
http::Task<http::Response> open_support(Call& call);
http::Task<http::Response> close_support(Call& call);
http::Task<http::Response> support_computers(Call& call);
http::Task<http::Response> support_archives(Call& call);

// requests.cpp
http::Task<http::Response> leave_request(Call& call);
http::Task<http::Response> list_requests(Call& call);
http::Task<http::Response> list_sent_requests(Call& call);
http::Task<http::Response> report_request(Call& call);
http::Task<http::Response> withdraw_request(Call& call);

// releases.cpp
http::Task<http::Response> list_releases(Call& call);
http::Task<http::Response> get_release_file(Call& call);

// provision.cpp
http::Task<http::Response> provision_list(Call& call);
http::Task<http::Response> provision_create(Call& call);
http::Task<http::Response> provision_get(Call& call);
http::Task<http::Response> provision_change(Call& call);
http::Task<http::Response> provision_remove(Call& call);

}  // namespace ostrel::api
