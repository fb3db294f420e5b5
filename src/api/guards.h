#pragma once
// Who is asking: the credential a request presents, and the guards every operation but ping
// and health begins with. Nothing of a sign-in is kept between requests: every computer
// request hashes its credential and reads the registry afresh, so a computer replaced or
// signed out is refused at its next request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "api/error.h"
#include "serve/http/http.h"

namespace ostrel {
class AccountStore;
}
namespace ostrel::serve {
struct ServeState;
}

namespace ostrel::api {

using serve::ServeState;

template <class T>
using Checked = tl::expected<T, ApiError>;

// What the Authorization header showed.
struct PresentedCredential {
    enum class Kind { Account, ActiveComputer, ReplacedComputer, SignedOutComputer };
    Kind kind = Kind::Account;
    std::string account;        // Account, ActiveComputer: the account's folder
    std::string device_id;      // the computer cases
    std::string replaced_by;    // ReplacedComputer
    std::string signed_out_at;  // SignedOutComputer: the stored time
};

// An active computer of an account, as a passed computer check gives it.
struct SignedInComputer {
    std::string account;  // folder name
    std::string device_id;
};

// `peer` is the caller's address ("ip:port"): a password it presents is checked only when the
// address's refused sign-ins let it (429 with retry-after otherwise), and a refusal is logged
// with it. The guards read the registry and may hash a password: never on an io thread.
// The refusal of every guarded request while the root is away (since `since`, seconds since
// 1970): 503 with its retry-after.
// With `newer_format`, the root holds a store of that newer format rather than being out of reach.
[[nodiscard]] ApiError root_away(std::uint64_t since, std::uint32_t newer_format = 0);
[[nodiscard]] Checked<PresentedCredential> read_credential(const http::Headers& headers, ServeState& state,
                                                           std::string_view peer = {});
// With `floor`, a client older than the oldest one served is turned away (426).
[[nodiscard]] Checked<SignedInComputer> require_computer(const http::Headers& headers, ServeState& state,
                                                         bool floor, std::string_view peer = {});
// A person's sign-in to an account; gives the account's folder.
[[nodiscard]] Checked<std::string> require_account(const http::Headers& headers, ServeState& state,
                                                   std::string_view peer = {});
// The provisioning website's key; gives the accounts file it edits.
[[nodiscard]] Checked<std::filesystem::path> require_provisioning_key(const http::Headers& headers,
                                                                      ServeState& state);
[[nodiscard]] Checked<void> account_not_suspended(ServeState& state, std::string_view folder);
// Before a pack or a run is stored: the root's disk has room (503 with retry-after when full;
// reads are never refused for it).
[[nodiscard]] Checked<void> require_room(ServeState& state);
// Before a pack or a run is stored: the account's plan has not ended.
[[nodiscard]] Checked<void> require_plan(ServeState& state, std::string_view folder);
// Before a pack or a run is stored: the computer holds the key the account is kept under.
[[nodiscard]] Checked<void> require_key_id(const http::Headers& headers, AccountStore& store);

// The client version floor.
// The x-ostrel-version a request reports: visible ASCII, trimmed, 1 to 40 letters, digits,
// ".", "-" and "+"; none otherwise.
[[nodiscard]] std::optional<std::string> client_version_header(const http::Headers& headers);
// Notes what an active computer reports: the registry is written only when the version
// differs from the one last seen this run; a version served again clears its refusal.
void note_client_version(const http::Headers& headers, ServeState& state, std::string_view device_id);
// 426 with x-ostrel-needs for a client older than the floor; a refusal of a known computer is
// noted in the registry at most once in 600 seconds.
[[nodiscard]] Checked<void> require_version_floor(const http::Headers& headers, ServeState& state,
                                                  std::optional<std::string_view> device_id);
// The hourly look: tells the operator of every computer turned away for at least `least_age`
// seconds; gives how many were told of.
std::uint64_t look_at_turned_away(const ServeState& state, std::uint64_t least_age);

// The words of an age at least a day long: "1 day", "3 days"; below a day, duration words.
[[nodiscard]] std::string turned_away_age_words(std::uint64_t age);

}  // namespace ostrel::api
