// Enrolment: a person's sign-in makes a computer one of the account's, new or as the
// replacement of one that is gone, and the computer's own credential is answered once.
// Nothing is written before the registry's enrolment; nothing after it refuses, so a
// registered computer always learns its credential.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/background.h"
#include "api/operations.h"
#include "api/outcomes.h"
#include "base/log.h"
#include "notify/notifier.h"
#include "serve/state.h"
#include "store/account.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::api {

namespace {

std::string kept_label(std::string_view label) {
    // Trimmed, then cut: a cut that ends in a blank keeps it, as the label was typed.
    std::string_view kept = text::first_chars(text::trim(label), 120);
    return kept.empty() ? std::string("unnamed machine") : std::string(kept);
}

}  // namespace

http::Task<http::Response> enroll(Call& call) {
    auto body = co_await read_json_body<EnrollRequest>(call.request);
    if (!body) co_return std::move(body.error());
    ServeState& state = call.state;
    auto who = require_account(call.request.headers, state, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const std::string folder = std::move(*who);
    if (auto ok = require_version_floor(call.request.headers, state, std::nullopt); !ok)
        co_return api_error_response(ok.error());
    if (!is_store_name(folder))
        co_return api_error_response(
            ApiError::of(400, fmt::format("{} is not a name this store can file an account under", folder)));
    const std::string label = kept_label(body->label);
    auto log = log_target("ostrel_store::api");

    // The registry counts the current computers in the same transaction as it writes the new
    // one, so enrolments arriving together cannot pass the plan's limit between them.
    std::optional<std::string_view> group, replaces;
    if (body->group) group = *body->group;
    if (body->replaces) replaces = *body->replaces;
    auto outcome = state.registry->enroll_device(folder, label, group, replaces,
                                                 state.accounts->account_max_computers(folder));
    if (!outcome) co_return api_error_response(store_error_status(std::move(outcome.error())));
    if (const auto* over = std::get_if<OverLimit>(&*outcome)) {
        state.activity->refused_computers.fetch_add(1);
        log->warn("{}: a computer ({}) was refused - {} signed in, and the plan allows {}", folder, text::escape_controls(label),
                  over->current, over->limit);
        co_return api_error_response(ApiError::of(
            403, fmt::format("this account's plan allows {} computer{}, and {} {} signed in already.  Sign one of them "
                             "out, or sign this one in as the replacement for one that is gone, or ask whoever runs "
                             "the store for a bigger plan.",
                             over->limit, over->limit == 1 ? "" : "s", over->current,
                             over->current == 1 ? "is" : "are")));
    }
    Enrolled enrolled = std::get<Enrolled>(std::move(*outcome));

    auto sets = state.registry->owned_sets(folder, enrolled.device_id);
    if (!sets) co_return api_error_response(store_error_status(std::move(sets.error())));
    note_client_version(call.request.headers, state, enrolled.device_id);
    std::string display = state.accounts->account_name(folder).value_or(folder);
    std::string title = fmt::format("{} ({})", label, display);
    if (!body->replaces) {
        log->info("{}: {} ({}) enrolled", folder, text::escape_controls(label), enrolled.device_id);
        notify::notify(notify::NotifyEvent::computer_enrolled, std::move(title),
                       fmt::format("{} signed in to {} for the first time.", label, display));
    } else {
        log->info("{}: {} ({}) took over from {}, {} set(s)", folder, text::escape_controls(label), enrolled.device_id,
                  text::escape_controls(*body->replaces),
                  sets->size());
        notify::notify(notify::NotifyEvent::computer_replaced, std::move(title),
                       fmt::format("{} signed in to {} as the replacement for {}, taking over {} archive{}.", label,
                                   display, *body->replaces, sets->size(), sets->size() == 1 ? "" : "s"));
    }
    auto describe_job = [&state, &folder] {
        describe_account(state, folder);
        return true;
    };
    if (auto described = co_await run_job(describe_job); !described)
        log->warn("{}: the description files were not written: {}", folder, described.error().message);
    state.activity->computers_enrolled.fetch_add(1);

    EnrollAnswer answer;
    answer.account = folder;
    answer.display = std::move(display);
    answer.device_id = std::move(enrolled.device_id);
    answer.credential = std::move(enrolled.credential);
    answer.store_name = state.name;
    answer.sets = std::move(*sets);
    co_return json_answer(answer);
}

}  // namespace ostrel::api
