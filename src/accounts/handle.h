#pragma once
// The accounts handle: the credentials file in effect for one serve run or one command,
// reloaded when the file changes, answering who the accounts are and where each stands.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/file.h"
#include "accounts/penalty.h"
#include "base/error.h"
#include "base/permits.h"

namespace ostrel::accounts {

struct ReloadOutcome {
    enum class Kind { Unchanged, Reloaded, Failed };
    Kind kind = Kind::Unchanged;
    std::size_t entries = 0;  // Reloaded: the entries now in effect
    std::string error;        // Failed: why the file could not be read
};

class Accounts {
public:
    // The file's last-modification time and size as last seen.
    struct Stamp {
        std::filesystem::file_time_type modified;
        std::uintmax_t size = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    Accounts(std::filesystem::path path, CredentialSet set, std::optional<Stamp> stamp);
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Reads the file again when its time or size differ from the stamp. A file that cannot be
    // reached, or that fails its checks, leaves the credentials in effect as they are.
    [[nodiscard]] ReloadOutcome reload_accounts();
    // The text of the last failed reading; none from load on and after a good reload.
    [[nodiscard]] std::optional<std::string> accounts_trouble() const;
    // A snapshot of the credentials in effect: a reload meanwhile leaves it unchanged.
    [[nodiscard]] std::shared_ptr<const CredentialSet> current_credentials() const;

    // Questions answered from the current snapshot, by exact folder name.
    [[nodiscard]] std::size_t credential_count() const { return current_credentials()->entries; }
    [[nodiscard]] std::vector<NamedAccount> all_accounts() const { return current_credentials()->all_accounts(); }
    [[nodiscard]] std::vector<NamedAccount> accounts_without_plan() const {
        return current_credentials()->accounts_without_plan();
    }
    [[nodiscard]] std::optional<std::string> account_name(std::string_view folder) const {
        return current_credentials()->account_name(folder);
    }
    [[nodiscard]] std::optional<std::string> account_expires_text(std::string_view folder) const {
        return current_credentials()->account_expires_text(folder);
    }
    [[nodiscard]] std::optional<std::uint64_t> account_quota(std::string_view folder) const {
        return current_credentials()->account_quota(folder);
    }
    [[nodiscard]] std::optional<std::uint32_t> account_max_computers(std::string_view folder) const {
        return current_credentials()->account_max_computers(folder);
    }
    [[nodiscard]] AccountStanding account_standing(std::string_view folder, std::int64_t now) const {
        return current_credentials()->account_standing(folder, now);
    }

    // One of the two permits that bound password checks across the store; none at once when
    // both are taken.
    [[nodiscard]] std::optional<Permit> try_password_permit() const { return password_permits_.try_acquire(); }
    // The same, but none when it would be the last one free.
    [[nodiscard]] std::optional<Permit> try_password_permit_leaving_one() const {
        return password_permits_.try_acquire_leaving_one();
    }
    // What the refused sign-ins of each client address cost it.
    [[nodiscard]] SignInPenalties& sign_in_penalties() const { return penalties_; }

private:
    const std::filesystem::path path_;
    mutable std::mutex stamp_lock_;  // "the file's stamp is never left locked"
    std::optional<Stamp> stamp_;
    mutable std::shared_mutex credentials_lock_;  // "the credentials are never left locked"
    std::shared_ptr<const CredentialSet> current_;
    mutable Permits password_permits_{2};
    mutable SignInPenalties penalties_;
    mutable std::mutex trouble_lock_;  // "trouble lock"
    std::optional<std::string> trouble_;
};

// The file's stamp now, or none when it cannot be read.
[[nodiscard]] std::optional<Accounts::Stamp> read_stamp(const std::filesystem::path& path);

// Reads the file and makes the handle; the refusal of parse_accounts_file as it stands.
[[nodiscard]] Result<std::unique_ptr<Accounts>> load_accounts(const std::filesystem::path& path);

// Refuses a text that names no account of the credentials in effect, by name or by the folder
// it is filed under, in any mix of ASCII case. A check asked of one account that matched none
// would otherwise find nothing wrong and say so.
[[nodiscard]] Result<void> check_account_named(const Accounts& accounts, std::string_view text);

}  // namespace ostrel::accounts
