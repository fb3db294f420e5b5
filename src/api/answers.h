#pragma once
// The JSON answers of the client API: compact, members in a fixed order, each optional member
// either written as null or left out as its record says. A route answering a list writes a
// JSON array of the record ("[]" when empty).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/bodies.h"
#include "json/json.h"
#include "records/release.h"
#include "records/retention.h"
#include "serve/http/http.h"

namespace ostrel::api {

// GET /v1/whoami
struct WhoamiAnswer {
    std::string account;
    std::string device_id;
    std::string display;
    std::string identity;
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> quota_bytes;     // null when none
    std::optional<std::string> expires;          // left out when none
    std::optional<std::uint32_t> max_computers;  // left out when none
    std::optional<std::string> store_name;       // left out when none
    std::optional<std::string> key_id;           // null when none
    RetentionPolicy retention;
    std::string store_version;
    std::string oldest_client;
};

// POST /v1/enroll
struct EnrollAnswer {
    std::string account;
    std::string display;
    std::string device_id;
    std::string credential;
    std::optional<std::string> store_name;  // left out when none
    std::vector<std::string> sets;
};

// GET /v1/account/mail and GET /v1/devices/self/mail: written as they are read.
using AccountMailAnswer = AccountMailBody;
using DeviceMailAnswer = DeviceMail;

// POST /v1/chunks/missing
struct MissingAnswer {
    json::TextList missing;
};

// POST /v1/packs
struct PackAnswer {
    std::uint64_t chunks = 0;
    std::uint64_t added = 0;
    std::uint64_t bytes = 0;
};

// GET /v1/sets and GET /v1/support/devices/:device/sets, as arrays
struct ArchiveSummary {
    std::string set_id;
    std::uint64_t runs = 0;
    std::optional<std::string> last_run;  // null for an archive without runs
    std::int64_t files = 0;
};

// GET /v1/sets/:set/owner
struct SetOwnerAnswer {
    std::string set_id;
    bool mine = false;
    std::optional<std::string> device_id;  // null when none
    std::optional<std::string> label;      // null when none
};

// POST /v1/support
struct SupportGrant {
    std::string computer;
    std::uint64_t idle_seconds = 0;
};

// GET /v1/requests, as an array
struct WaitingRequest {
    std::string id;
    std::string from_device;
    std::string from_label;
    std::string created;
    std::string sealed;
};

// GET /v1/requests/sent, as an array
struct SentRequest {
    std::string id;
    std::string to_device;
    std::string to_label;
    std::string created;
    std::string state;
    std::optional<std::string> taken;     // null when none
    std::optional<std::string> finished;  // null when none
    std::optional<std::int64_t> files;    // null when none
    std::optional<std::int64_t> failed;   // null when none
    std::optional<std::string> result;    // null when none
};

// GET /v1/account/key. Objects among the wrapped copies keep their members in name order.
struct AccountKeyAnswer {
    std::optional<std::string> key_id;  // null when none
    std::vector<json::Value> wrapped;
};

// GET /v1/provision/accounts (as an array), GET and PATCH /v1/provision/accounts/:who
struct ProvisionedAccount {
    std::string name;
    std::string id;
    std::string note;
    std::uint64_t passwords = 0;
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> quota_bytes;     // null when none
    std::optional<std::string> expires;           // null when none
    bool suspended = false;
    std::optional<std::uint32_t> max_computers;   // null when none
    std::string standing;
    std::uint64_t used_bytes = 0;
    std::uint64_t computers = 0;
};

// POST /v1/provision/accounts and DELETE /v1/provision/accounts/:who
struct ProvisionAnswer {
    std::string name;
    std::string id;
    std::optional<std::string> token;  // left out when none
};

// GET /v1/releases
struct ReleasesAnswer {
    std::optional<Release> newest;  // null when none
    std::vector<Release> releases;
    bool clients_may_self_update = false;
    std::string oldest_client;
};

// GET /v1/devices/self/update
struct WantedRelease {
    std::string version;
    std::string file;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string notes;
};
struct WantedAnswer {
    std::optional<WantedRelease> wanted;  // null when none
};

constexpr auto json_record(json::Tag<WhoamiAnswer>) {
    using namespace ostrel::json;
    using W = WhoamiAnswer;
    return record("WhoamiAnswer", required("account", &W::account), required("device_id", &W::device_id),
                  required("display", &W::display), required("identity", &W::identity),
                  required("chunks", &W::chunks), required("bytes", &W::bytes),
                  optional("quota_bytes", &W::quota_bytes), optional("expires", &W::expires).left_out_when_unset(),
                  optional("max_computers", &W::max_computers).left_out_when_unset(),
                  optional("store_name", &W::store_name).left_out_when_unset(), optional("key_id", &W::key_id),
                  required("retention", &W::retention), required("store_version", &W::store_version),
                  required("oldest_client", &W::oldest_client));
}
constexpr auto json_record(json::Tag<EnrollAnswer>) {
    using namespace ostrel::json;
    using E = EnrollAnswer;
    return record("EnrollAnswer", required("account", &E::account), required("display", &E::display),
                  required("device_id", &E::device_id), required("credential", &E::credential),
                  optional("store_name", &E::store_name).left_out_when_unset(), required("sets", &E::sets));
}
constexpr auto json_record(json::Tag<MissingAnswer>) {
    using namespace ostrel::json;
    return record("MissingAnswer", required("missing", &MissingAnswer::missing));
}
constexpr auto json_record(json::Tag<PackAnswer>) {
    using namespace ostrel::json;
    return record("PackAnswer", required("chunks", &PackAnswer::chunks), required("added", &PackAnswer::added),
                  required("bytes", &PackAnswer::bytes));
}
constexpr auto json_record(json::Tag<ArchiveSummary>) {
    using namespace ostrel::json;
    using A = ArchiveSummary;
    return record("ArchiveSummary", required("set_id", &A::set_id), required("runs", &A::runs),
                  optional("last_run", &A::last_run), required("files", &A::files));
}
constexpr auto json_record(json::Tag<SetOwnerAnswer>) {
    using namespace ostrel::json;
    using S = SetOwnerAnswer;
    return record("SetOwnerAnswer", required("set_id", &S::set_id), required("mine", &S::mine),
                  optional("device_id", &S::device_id), optional("label", &S::label));
}
constexpr auto json_record(json::Tag<SupportGrant>) {
    using namespace ostrel::json;
    return record("SupportGrant", required("computer", &SupportGrant::computer),
                  required("idle_seconds", &SupportGrant::idle_seconds));
}
constexpr auto json_record(json::Tag<WaitingRequest>) {
    using namespace ostrel::json;
    using R = WaitingRequest;
    return record("WaitingRequest", required("id", &R::id), required("from_device", &R::from_device),
                  required("from_label", &R::from_label), required("created", &R::created),
                  required("sealed", &R::sealed));
}
constexpr auto json_record(json::Tag<SentRequest>) {
    using namespace ostrel::json;
    using R = SentRequest;
    return record("SentRequest", required("id", &R::id), required("to_device", &R::to_device),
                  required("to_label", &R::to_label), required("created", &R::created), required("state", &R::state),
                  optional("taken", &R::taken), optional("finished", &R::finished), optional("files", &R::files),
                  optional("failed", &R::failed), optional("result", &R::result));
}
constexpr auto json_record(json::Tag<AccountKeyAnswer>) {
    using namespace ostrel::json;
    return record("AccountKeyAnswer", optional("key_id", &AccountKeyAnswer::key_id),
                  required("wrapped", &AccountKeyAnswer::wrapped));
}
constexpr auto json_record(json::Tag<ProvisionedAccount>) {
    using namespace ostrel::json;
    using P = ProvisionedAccount;
    return record("ProvisionedAccount", required("name", &P::name), required("id", &P::id),
                  required("note", &P::note), required("passwords", &P::passwords), required("tokens", &P::tokens),
                  optional("quota_bytes", &P::quota_bytes), optional("expires", &P::expires),
                  required("suspended", &P::suspended), optional("max_computers", &P::max_computers),
                  required("standing", &P::standing), required("used_bytes", &P::used_bytes),
                  required("computers", &P::computers));
}
constexpr auto json_record(json::Tag<ProvisionAnswer>) {
    using namespace ostrel::json;
    return record("ProvisionAnswer", required("name", &ProvisionAnswer::name), required("id", &ProvisionAnswer::id),
                  optional("token", &ProvisionAnswer::token).left_out_when_unset());
}
constexpr auto json_record(json::Tag<ReleasesAnswer>) {
    using namespace ostrel::json;
    using R = ReleasesAnswer;
    return record("ReleasesAnswer", optional("newest", &R::newest), required("releases", &R::releases),
                  required("clients_may_self_update", &R::clients_may_self_update),
                  required("oldest_client", &R::oldest_client));
}
constexpr auto json_record(json::Tag<WantedRelease>) {
    using namespace ostrel::json;
    using W = WantedRelease;
    return record("WantedRelease", required("version", &W::version), required("file", &W::file),
                  required("bytes", &W::bytes), required("sha256", &W::sha256), required("notes", &W::notes));
}
constexpr auto json_record(json::Tag<WantedAnswer>) {
    using namespace ostrel::json;
    return record("WantedAnswer", optional("wanted", &WantedAnswer::wanted));
}

// The answer holding a record (or a std::vector of records, as an array) as compact JSON.
template <class T>
[[nodiscard]] http::Response json_answer(int status, const T& value) {
    return http::Response::json(status, json::write(value));
}
template <class T>
[[nodiscard]] http::Response json_answer(const T& value) {
    return json_answer(200, value);
}

}  // namespace ostrel::api
