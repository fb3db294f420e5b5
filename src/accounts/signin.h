#pragma once
// An account's sign-in by enrollment token or password, and the hash of a token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/handle.h"

namespace ostrel::accounts {

// The outcome of one sign-in.
struct AccountCheck {
    enum class Kind { SignedIn, Refused, Busy, Waiting };
    Kind kind = Kind::Refused;
    // SignedIn: the folder and name as the matching entry gives them.
    std::string folder;
    std::string name;
    // Waiting: the seconds before the caller's address has a password checked again, and
    // whether it waits because another of its passwords is being checked now, or because the
    // account waits out refusals from other addresses.
    std::uint64_t wait_seconds = 0;
    bool checking = false;
    bool account_waits = false;
    friend bool operator==(const AccountCheck&, const AccountCheck&) = default;
};

// The lower-case hex SHA-256 of the token's bytes exactly as given (nothing is trimmed).
[[nodiscard]] std::string hash_token(std::string_view token);

// Checks a name and a secret against the credentials in effect. A token of the named account
// (any spelling that gives its folder, in any ASCII case) signs in at once; anything else is
// tried as a password, under one of the handle's two permits, or Busy when none is free.
// A name without passwords is checked against a fixed dummy hash, so a refusal costs what a
// real check costs. With the caller's address (`peer`, "ip:port"), the password is checked
// only when the address's and the account's refusals let it (Waiting otherwise), and its
// outcome, a Busy one too, is counted there. Hashes a password: never on an io thread.
[[nodiscard]] AccountCheck check_account_credential(const Accounts& accounts, std::string_view name,
                                                    std::string_view secret, std::string_view peer = {});

// The account whose token_sha256 is the hash of `token`, or none.
[[nodiscard]] std::optional<NamedAccount> enrollment_token_account(const Accounts& accounts,
                                                                   std::string_view token);

}  // namespace ostrel::accounts
