#pragma once
// The credentials file, accounts.json: its format, and its reading into a CredentialSet with
// every check in its order and its message.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::accounts {

// One entry of the file. A null is the same as leaving the member out.
struct Credential {
    std::string account;
    std::optional<std::string> token_sha256;
    std::optional<std::string> password_phc;
    std::string note;
    std::optional<std::uint64_t> quota_bytes;
    // Any value but null refuses the file: a second factor this build cannot check must not be
    // ignored. Read as any JSON value, so that no description of its type shows it either.
    std::optional<json::Value> second_factor;
    std::optional<std::string> expires;
    std::optional<std::string> status;
    std::optional<std::uint32_t> max_computers;
};

struct AccountsFile {
    std::vector<Credential> credentials;
};

constexpr auto json_record(json::Tag<Credential>) {
    using namespace ostrel::json;
    return record("Credential", required("account", &Credential::account),
                  optional("token_sha256", &Credential::token_sha256),
                  optional("password_phc", &Credential::password_phc), defaulted("note", &Credential::note),
                  optional("quota_bytes", &Credential::quota_bytes),
                  optional("second_factor", &Credential::second_factor),
                  optional("expires", &Credential::expires), optional("status", &Credential::status),
                  optional("max_computers", &Credential::max_computers));
}
constexpr auto json_record(json::Tag<AccountsFile>) {
    using namespace ostrel::json;
    return record("AccountsFile", required("credentials", &AccountsFile::credentials));
}

// An account as its folder name and its name as the file writes it (trimmed).
struct NamedAccount {
    std::string folder;
    std::string name;
    friend bool operator==(const NamedAccount&, const NamedAccount&) = default;
};

struct PasswordEntry {
    std::string folder;
    std::string name;
    std::string phc;
};

struct PlanEnd {
    std::string text;     // the expires text as written, trimmed
    std::int64_t end = 0;  // start of the day after, seconds since 1970
};

// Whether an account may act now.
struct AccountStanding {
    enum class Kind { Fine, Lapsed, Suspended };
    Kind kind = Kind::Fine;
    std::string expires;  // Lapsed: the plan's last day as the file writes it
    friend bool operator==(const AccountStanding&, const AccountStanding&) = default;
};

// The checked content of one reading of the file; built once, then shared read-only.
// Every lookup goes by exact folder name: letter case counts.
struct CredentialSet {
    std::unordered_map<std::string, NamedAccount> tokens;  // lower-case token hash
    std::map<std::string, std::uint64_t> quotas;
    // Keyed by the folder name with its ASCII capitals lowered, so 'Alice' and 'alice' (two
    // accounts) share one list; each element keeps its own folder and name. File order.
    std::map<std::string, std::vector<PasswordEntry>> passwords;
    std::map<std::string, std::string> names;
    std::map<std::string, PlanEnd> plan_ends;
    std::set<std::string> suspended;
    std::map<std::string, std::uint32_t> computer_limits;
    std::size_t entries = 0;

    // Every account, sorted by folder name.
    [[nodiscard]] std::vector<NamedAccount> all_accounts() const;
    // The accounts with neither a quota nor an end day (a computer limit alone is no plan).
    [[nodiscard]] std::vector<NamedAccount> accounts_without_plan() const;
    [[nodiscard]] std::optional<std::string> account_name(std::string_view folder) const;
    [[nodiscard]] std::optional<std::string> account_expires_text(std::string_view folder) const;
    [[nodiscard]] std::optional<std::uint64_t> account_quota(std::string_view folder) const;
    [[nodiscard]] std::optional<std::uint32_t> account_max_computers(std::string_view folder) const;
    [[nodiscard]] AccountStanding account_standing(std::string_view folder, std::int64_t now) const;
};

// Whether a stored password hash can be used; the error text begins with a verb ("is a
// bcrypt hash, ..."). A hash cheaper to attack than it should be is accepted with a warning
// logged (target "ostrel_store::accounts") each time it is checked.
[[nodiscard]] Worded<void> check_password_hash(std::string_view phc);

// Reads and checks the whole file. The refusal is one sentence naming the file by `path` as
// given. Nothing is written; nothing is logged but weak-hash warnings.
[[nodiscard]] Worded<CredentialSet> parse_accounts_file(const std::filesystem::path& path);

}  // namespace ostrel::accounts
