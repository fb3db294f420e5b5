#pragma once
// The JSON bodies the client API takes, and their reading. A route's body is read whole and
// into its record before the route's guard runs, so a body that cannot be read is refused
// whatever the credential. Refusals are plain text in the wording clients already parse:
// 415 not JSON, 400 unreadable or malformed, 413 too long, 422 well-formed but not the record.
// The records pass over keys they do not know; they are read from the first complete JSON
// value of the body, and what follows it is not looked at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/json.h"
#include "records/chore.h"
#include "serve/http/http.h"
#include "serve/http/task.h"

namespace ostrel::api {

// A key that is absent, present with null, or present with a value: three answers apart.
template <class T>
struct ThreeState {
    enum class Kind : std::uint8_t { not_given, clear, set };
    Kind kind = Kind::not_given;
    T value{};

    [[nodiscard]] bool given() const { return kind != Kind::not_given; }
    [[nodiscard]] bool is_clear() const { return kind == Kind::clear; }
    [[nodiscard]] bool is_set() const { return kind == Kind::set; }
    bool operator==(const ThreeState&) const = default;
};

// POST /v1/account/mail
struct AccountMailBody {
    bool wants = false;
    std::string address;
    std::optional<LetterFrequency> frequency;
    std::string cc;
    std::optional<std::string> days;
    std::optional<std::string> at;
    std::optional<std::string> store_schedule;  // read and not used
    bool operator==(const AccountMailBody&) const = default;
};

// POST /v1/devices/self/mail: the record DeviceMail of records/chore.h.
using DeviceMailBody = DeviceMail;

// POST /v1/chunks/missing
struct MissingRequest {
    json::TextList hashes;  // a first backup asks about every chunk at once
    bool operator==(const MissingRequest&) const = default;
};

// POST /v1/enroll
struct EnrollRequest {
    std::string label;
    std::optional<std::string> replaces;
    std::optional<std::string> group;
    bool operator==(const EnrollRequest&) const = default;
};

// POST /v1/support/requests
struct LeaveRequest {
    std::string id;
    std::string to;
    std::string sealed;
    bool operator==(const LeaveRequest&) const = default;
};

// POST /v1/requests/:id
struct RequestReport {
    std::string state;
    std::optional<std::int64_t> files;
    std::optional<std::int64_t> failed;
    std::optional<std::string> sealed;
    bool operator==(const RequestReport&) const = default;
};

// POST /v1/account/key
struct RecordKey {
    std::string key_id;
    std::optional<json::Value> wrapped;
    bool operator==(const RecordKey&) const = default;
};

// POST /v1/provision/accounts
struct ProvisionRequest {
    std::string name;
    std::optional<std::string> password;
    bool token = false;
    std::string note;
    std::optional<std::uint64_t> quota_bytes;
    std::optional<std::string> expires;
    bool suspended = false;
    std::optional<std::uint32_t> max_computers;
    bool operator==(const ProvisionRequest&) const = default;
};

// PATCH /v1/provision/accounts/:who
struct ProvisionChange {
    ThreeState<std::uint64_t> quota_bytes;
    std::optional<std::string> note;
    ThreeState<std::string> expires;
    std::optional<bool> suspended;
    ThreeState<std::uint32_t> max_computers;
    std::optional<std::string> password;
    bool operator==(const ProvisionChange&) const = default;
};

// POST /v1/devices/self/update
struct UpdateReport {
    std::string state;
    std::string version;
    std::string said;
    bool operator==(const UpdateReport&) const = default;
};

// POST /v1/devices/self/update/ask
struct AskOwnUpdate {
    std::string file;
    bool operator==(const AskOwnUpdate&) const = default;
};

}  // namespace ostrel::api

template <class T>
struct ostrel::json::Codec<ostrel::api::ThreeState<T>> {
    static bool read(Reader& r, ostrel::api::ThreeState<T>& v) {
        std::optional<T> inner;
        if (!r.read_optional(inner)) return false;
        if (inner) {
            v.kind = ostrel::api::ThreeState<T>::Kind::set;
            v.value = std::move(*inner);
        } else {
            v.kind = ostrel::api::ThreeState<T>::Kind::clear;
        }
        return true;
    }
    static void write(Writer& w, const ostrel::api::ThreeState<T>& v) {
        if (v.is_set()) w.write(v.value);
        else w.null();
    }
};

namespace ostrel::api {

constexpr auto json_record(json::Tag<AccountMailBody>) {
    using namespace ostrel::json;
    return record("AccountMail", defaulted("wants", &AccountMailBody::wants),
                  defaulted("address", &AccountMailBody::address),
                  optional("frequency", &AccountMailBody::frequency).left_out_when_unset(),
                  defaulted("cc", &AccountMailBody::cc), optional("days", &AccountMailBody::days).left_out_when_unset(),
                  optional("at", &AccountMailBody::at).left_out_when_unset(),
                  optional("store_schedule", &AccountMailBody::store_schedule).left_out_when_unset());
}
constexpr auto json_record(json::Tag<MissingRequest>) {
    using namespace ostrel::json;
    return record("MissingRequest", required("hashes", &MissingRequest::hashes));
}
constexpr auto json_record(json::Tag<EnrollRequest>) {
    using namespace ostrel::json;
    return record("EnrollRequest", defaulted("label", &EnrollRequest::label),
                  optional("replaces", &EnrollRequest::replaces), optional("group", &EnrollRequest::group));
}
constexpr auto json_record(json::Tag<LeaveRequest>) {
    using namespace ostrel::json;
    return record("LeaveRequest", required("id", &LeaveRequest::id), required("to", &LeaveRequest::to),
                  required("sealed", &LeaveRequest::sealed));
}
constexpr auto json_record(json::Tag<RequestReport>) {
    using namespace ostrel::json;
    return record("RequestReport", required("state", &RequestReport::state),
                  optional("files", &RequestReport::files), optional("failed", &RequestReport::failed),
                  optional("sealed", &RequestReport::sealed));
}
constexpr auto json_record(json::Tag<RecordKey>) {
    using namespace ostrel::json;
    return record("RecordKey", required("key_id", &RecordKey::key_id), optional("wrapped", &RecordKey::wrapped));
}
constexpr auto json_record(json::Tag<ProvisionRequest>) {
    using namespace ostrel::json;
    return record("ProvisionRequest", required("name", &ProvisionRequest::name),
                  optional("password", &ProvisionRequest::password), defaulted("token", &ProvisionRequest::token),
                  defaulted("note", &ProvisionRequest::note),
                  optional("quota_bytes", &ProvisionRequest::quota_bytes),
                  optional("expires", &ProvisionRequest::expires),
                  defaulted("suspended", &ProvisionRequest::suspended),
                  optional("max_computers", &ProvisionRequest::max_computers));
}
constexpr auto json_record(json::Tag<ProvisionChange>) {
    using namespace ostrel::json;
    // A key not given is left out when written, so that it reads back as not given, not null.
    return record("ProvisionChange", defaulted("quota_bytes", &ProvisionChange::quota_bytes).left_out_when_unset(),
                  optional("note", &ProvisionChange::note),
                  defaulted("expires", &ProvisionChange::expires).left_out_when_unset(),
                  optional("suspended", &ProvisionChange::suspended),
                  defaulted("max_computers", &ProvisionChange::max_computers).left_out_when_unset(),
                  optional("password", &ProvisionChange::password));
}
constexpr auto json_record(json::Tag<UpdateReport>) {
    using namespace ostrel::json;
    return record("UpdateReport", required("state", &UpdateReport::state),
                  defaulted("version", &UpdateReport::version), defaulted("said", &UpdateReport::said));
}
constexpr auto json_record(json::Tag<AskOwnUpdate>) {
    using namespace ostrel::json;
    return record("AskOwnUpdate", required("file", &AskOwnUpdate::file));
}

// Whether a Content-Type names JSON: application/json or application/<anything>+json, letter
// case not counted, with any parameters that are well formed (a name=value each).
[[nodiscard]] bool is_json_content_type(std::optional<std::string_view> content_type);

// The refusal of a body that is not JSON at all (415).
[[nodiscard]] http::Response not_json_answer();
// The refusal of a body that could not be taken in (413 when it was longer than its limit).
[[nodiscard]] http::Response body_failure_answer(http::BodyFailure failure);
// The refusal of a body that was read but is not the record (400 malformed, 422 not fitting).
[[nodiscard]] http::Response json_failure_answer(const json::ReadError& e);

// Reads the request's body into the record R, or gives the answer that refuses it.
template <class R>
http::Task<tl::expected<R, http::Response>> read_json_body(http::Request& req) {
    if (!is_json_content_type(req.header("content-type"))) co_return tl::unexpected(not_json_answer());
    auto bytes = co_await req.read_body();
    if (!bytes) co_return tl::unexpected(body_failure_answer(bytes.error()));
    auto record = json::read<R>(*bytes, json::Mode::first_value);
    if (!record) co_return tl::unexpected(json_failure_answer(record.error()));
    co_return std::move(*record);
}

// Reads a body taken whole as bytes (a run, a wrapped key), or the answer refusing it.
[[nodiscard]] http::Task<tl::expected<std::string, http::Response>> read_raw_body(http::Request& req);

}  // namespace ostrel::api
