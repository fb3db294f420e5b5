// Mail wishes: the account's letter, which any of its computers reads and sets, and each
// computer's own letters about itself.
#include <fmt/format.h>

#include "api/operations.h"
#include "base/log.h"
#include "mail/mail.h"
#include "schedule/schedule.h"
#include "serve/state.h"
#include "summary/summary.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "text/values.h"

namespace ostrel::api {

namespace {

// Reads and sets two kinds of mail wishes in the registry: one row for the account, under its
// folder, and one for each computer, under its device id. Both keys come from the computer that
// `require_computer` lets through, so the body cannot choose whose wishes change. The posts check
// their fields first and write to the registry as the last step that can fail, so a refused post
// changes nothing. They answer 204 without a body, and a client reads the result back through the
// matching get.
constexpr std::size_t kMostOtherAddresses = 10;

// Used for the log line of `post_account_mail`. The return after the switch covers a value that
// matches no case.
std::string_view frequency_words(LetterFrequency f) {
    switch (f) {
        case LetterFrequency::attention: return "only when something needs attention";
        case LetterFrequency::daily: return "daily";
        case LetterFrequency::weekly: return "weekly";
        case LetterFrequency::never: return "never";
        case LetterFrequency::store: return "on the store's schedule";
        case LetterFrequency::schedule: return "on a schedule of its own";
    }
    return "never";
}

// Puts the separator before every part but the first: "a@x" and "b@x" give "a@x, b@x", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ", ") + parts[i];
    return out;
}

}  // namespace

http::Task<http::Response> get_account_mail(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto row = call.state.registry->account_mail_of(who->account);
    // An error here means the registry could not be read. An account without a row is a success
    // holding nothing, handled below.
    if (!row) co_return api_error_response(store_error_status(std::move(row.error())));
    AccountMailAnswer answer;
    answer.store_schedule = schedule::schedule_words(summary::letter_schedule());
    if (!*row) {
        // With nothing stored, the account's name is offered as the address if it contains an "@".
        // When no name is found the folder name stands in for it.
        std::string name = call.state.accounts->account_name(who->account).value_or(who->account);
        answer.wants = false;
        answer.address = name.find('@') != std::string::npos ? name : std::string();
        answer.frequency = LetterFrequency::never;
    } else {
        const AccountMailRow& r = **row;
        answer.frequency = r.frequency;
        // `wants` is not stored in its own right but follows from the frequency, so the two cannot
        // disagree in an answer.
        answer.wants = r.frequency != LetterFrequency::never;
        answer.address = r.address;
        answer.cc = joined(r.cc);
        if (r.days) answer.days = schedule::days_text(*r.days);
        // Padded to two digits each, so 7 and 5 read "07:05".
        if (r.at) answer.at = fmt::format("{:02}:{:02}", r.at->hour, r.at->minute);
    }
    co_return json_answer(answer);
}

http::Task<http::Response> post_account_mail(Call& call) {
    auto body = co_await read_json_body<AccountMailBody>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    AccountMailRow row;
    // An explicit frequency wins over `wants`: "never" with `wants` true stays never. Without one,
    // true means weekly and false means never.
    row.frequency = body->frequency.value_or(body->wants ? LetterFrequency::weekly : LetterFrequency::never);
    row.address = std::string(text::trim(body->address));
    // Turning the letter off must work without a usable address, so the address is checked only
    // when letters are to be sent. The other addresses below are checked either way.
    if (row.frequency != LetterFrequency::never) {
        if (auto ok = mail::check_mail_address(row.address); !ok)
            co_return api_error_response(ApiError::of(400, ok.error()));
    }
    row.cc = split_address_list(body->cc);
    for (const auto& other : row.cc)
        if (auto ok = mail::check_mail_address(other); !ok) co_return api_error_response(ApiError::of(400, ok.error()));
    // Comes after the check of each address, so eleven addresses with a bad one among them are
    // refused for the bad one, not for their number.
    if (row.cc.size() > kMostOtherAddresses)
        co_return api_error_response(ApiError::of(400, "at most ten other addresses"));
    // Missing and blank text both leave `row.days` unset. The row is built anew from this body, so
    // earlier days are not carried into it; the hour below works alike.
    if (body->days && !text::trim(*body->days).empty()) {
        auto days = schedule::parse_days(*body->days);
        if (!days) co_return api_error_response(ApiError::of(400, "days " + days.error()));
        row.days = *days;
    }
    if (body->at && !text::trim(*body->at).empty()) {
        auto at = text::parse_hour(*body->at);
        if (!at) co_return api_error_response(ApiError::of(400, "the hour: " + at.error()));
        row.at = *at;
    }
    if (auto kept = call.state.registry->set_account_mail(who->account, row, who->device_id); !kept)
        co_return api_error_response(store_error_status(std::move(kept.error())));
    std::string to = row.frequency == LetterFrequency::never ? std::string() : ", to " + row.address;
    std::string also = row.cc.empty() ? std::string() : ", also to " + joined(row.cc);
    log_target("ostrel_store::api")->info("{}: {} asked for the account's letter {}{}{}", who->account, who->device_id,
                            frequency_words(row.frequency), text::escape_controls(to), text::escape_controls(also));
    co_return http::Response::empty(204);
}

http::Task<http::Response> get_device_mail(Call& call) {
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    auto row = call.state.registry->device_mail_of(who->device_id);
    if (!row) co_return api_error_response(store_error_status(std::move(row.error())));
    // A computer with no stored wishes gets a default `DeviceMail` rather than an error.
    co_return json_answer(row->value_or(DeviceMail{}));
}

http::Task<http::Response> post_device_mail(Call& call) {
    auto body = co_await read_json_body<DeviceMailBody>(call.request);
    if (!body) co_return std::move(body.error());
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    std::string address(text::trim(body->address));
    // With the mode off, the address may be empty or malformed, and it is still handed to the
    // registry as trimmed.
    if (body->mode != DeviceMailMode::off) {
        if (auto ok = mail::check_mail_address(address); !ok)
            co_return api_error_response(ApiError::of(400, ok.error()));
    }
    if (auto kept = call.state.registry->set_device_mail(who->device_id, body->mode, address); !kept)
        co_return api_error_response(store_error_status(std::move(kept.error())));
    log_target("ostrel_store::api")->info("{}: {} asked to hear about itself: {}{}", who->account, who->device_id,
                            json::word_of(body->mode),
                            address.empty() ? std::string() : " at " + text::escape_controls(address));
    co_return http::Response::empty(204);
}

}  // namespace ostrel::api
