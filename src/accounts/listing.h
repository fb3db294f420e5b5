#pragma once
// Every account of the credentials file summed up, straight from the file as it stands.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::accounts {

struct AccountSummary {
    std::string name;  // the trimmed account of the account's first entry
    std::string id;    // the folder name
    std::size_t passwords = 0;
    std::size_t tokens = 0;
    std::string note;
    std::optional<std::uint64_t> quota_bytes;
    std::optional<std::string> expires;
    bool suspended = false;
    std::optional<std::uint32_t> max_computers;
    friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// Every member always present, in this order; an unset one as null.
constexpr auto json_record(json::Tag<AccountSummary>) {
    using namespace ostrel::json;
    return record("AccountSummary", required("name", &AccountSummary::name), required("id", &AccountSummary::id),
                  required("passwords", &AccountSummary::passwords), required("tokens", &AccountSummary::tokens),
                  required("note", &AccountSummary::note), optional("quota_bytes", &AccountSummary::quota_bytes),
                  optional("expires", &AccountSummary::expires), required("suspended", &AccountSummary::suspended),
                  optional("max_computers", &AccountSummary::max_computers));
}

// One summary per account, in the order of each account's first entry. Only the file's shape
// is checked, so a file the store would refuse for other reasons still lists; a file that
// does not exist gives an empty list.
[[nodiscard]] Result<std::vector<AccountSummary>> list_accounts(const std::filesystem::path& path);

// What the account signs in with: "a password and 2 enrollment tokens", "nothing - no credential".
[[nodiscard]] std::string credential_kinds_words(const AccountSummary& account);

// The account's plan: "500 GB, 3 computers, through 2030-12-31, suspended".
[[nodiscard]] std::string plan_words(const AccountSummary& account, std::int64_t now);

// The JSON listing: an array of summaries indented by two spaces ("[]" when empty).
[[nodiscard]] std::string accounts_json(const std::vector<AccountSummary>& accounts);

}  // namespace ostrel::accounts
