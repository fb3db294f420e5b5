#pragma once
// The one editor of the credentials file. Every edit reads the file as a JSON document
// (members the store does not know survive), changes one account's entries and writes the
// whole document back: beside the file as *.json.part, read back with the store's own checks,
// and only then renamed over the file, keeping its mode and owner (a new file is 0600).
//
// Edits from the command line, the admin site and the provisioning API may run at once, in
// one process or several: each read-modify-write holds the lock file beside the credentials
// file (accounts.json.lock) from the reading to the rename, so no edit is lost. Refusals are
// texts meant for people; a refused edit leaves the file as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::accounts {

// What an account is made with besides its name and secret.
struct AccountTerms {
    std::optional<std::uint64_t> quota;          // 0 is a lapsed plan
    std::string note;                            // written when not blank
    std::optional<std::string> expires;          // as typed, read by parse_expires_input
    bool suspended = false;
    std::optional<std::uint32_t> max_computers;  // at least 1
};

struct AddedAccount {
    std::string name;    // as given, trimmed
    std::string folder;
    std::optional<std::string> token;  // the enrollment token made when no password was given; shown once
};

// The file as a JSON document; a file that does not exist reads as {"credentials": []}.
// Only the shape is checked.
[[nodiscard]] Result<json::Value> read_accounts_document(const std::filesystem::path& path);

// The account's name as the file spells it (its first entry's), or "there is no account
// called {} here".
[[nodiscard]] Result<std::string> account_entries(const json::Value& document, std::string_view name);

// Writes the document in place of the file, under the lock. For a read-modify-write, use
// edit_accounts_file: a document read and written apart can overwrite an edit made between.
[[nodiscard]] Result<void> write_accounts_file(const std::filesystem::path& path, const json::Value& document);

// Holds the lock, reads the document, lets `change` change it (or refuse), and writes it.
[[nodiscard]] Result<void> edit_accounts_file(const std::filesystem::path& path,
                                              const std::function<Result<void>(json::Value&)>& change);

// What an account's name is, as the command line's help and the Accounts page say it. The check
// takes any text, trimmed, from 1 to 200 characters; a name of several words ("Bob Smith") is
// filed under a slug of it.
inline constexpr std::size_t kLongestAccountName = 200;
inline constexpr std::string_view kAccountNameHelp =
    "An email address, or a word.  What every computer on the account types to sign in";

[[nodiscard]] Result<AddedAccount> add_account(const std::filesystem::path& path, std::string_view name,
                                               std::optional<std::string_view> password,
                                               const AccountTerms& terms);
[[nodiscard]] Result<AddedAccount> add_password_account(const std::filesystem::path& path, std::string_view name,
                                                        std::optional<std::string_view> password,
                                                        std::string_view note, std::optional<std::uint64_t> quota);

// Each answers the account's name as the file spells it.
[[nodiscard]] Result<std::string> set_account_password(const std::filesystem::path& path, std::string_view name,
                                                       std::string_view password);
[[nodiscard]] Result<std::string> set_account_quota(const std::filesystem::path& path, std::string_view name,
                                                    std::optional<std::uint64_t> quota);
[[nodiscard]] Result<std::string> set_account_note(const std::filesystem::path& path, std::string_view name,
                                                   std::string_view note);
// The end of plan as typed: blank or "none" removes it.
[[nodiscard]] Result<std::string> set_account_expires(const std::filesystem::path& path, std::string_view name,
                                                      std::string_view expires);
[[nodiscard]] Result<std::string> set_account_status(const std::filesystem::path& path, std::string_view name,
                                                     bool suspended);
[[nodiscard]] Result<std::string> set_account_max_computers(const std::filesystem::path& path,
                                                            std::string_view name,
                                                            std::optional<std::uint32_t> max_computers);
[[nodiscard]] Result<std::string> remove_account(const std::filesystem::path& path, std::string_view name);

}  // namespace ostrel::accounts
