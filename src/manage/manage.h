#pragma once
// Looking after accounts from the command line: the `accounts` subcommands, finding the
// computer an operator names, listing an account's computers, and the account folders in the
// data root.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manage/accounts_command.h"
#include "records/device_row.h"
#include "store/root.h"

namespace ostrel {
class Registry;
}

namespace ostrel::manage {

namespace fs = std::filesystem;

// Where a command prints and asks.
struct Console {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
};

// Carries out one `accounts` subcommand on the credentials file and the data root; `record` is
// the record of the roots the store made.
[[nodiscard]] Result<void> run_accounts_command(const fs::path& accounts_file, const fs::path& root,
                                                const MadeRoots& record, const AccountsCommand& command,
                                                Console console);

// The rows whose label is `name`, byte for byte, in row order; the second keeps the current ones.
[[nodiscard]] std::vector<DeviceRow> computers_named(const std::vector<DeviceRow>& rows, std::string_view name);
[[nodiscard]] std::vector<DeviceRow> current_computers_named(const std::vector<DeviceRow>& rows,
                                                             std::string_view name);

// The one computer meant by `computer` as typed: its id, else the one current computer of that
// name, else the one computer of that name; otherwise a sentence saying why none is meant.
[[nodiscard]] Result<DeviceRow> find_device_row(const std::vector<DeviceRow>& rows, std::string_view computer,
                                                std::string_view account);

// Prints an account's computers, each with what it took over from, its standing, its last
// backup, its version, how many archives it owns and its id.
[[nodiscard]] Result<void> print_account_computers(Registry& registry, std::string_view folder,
                                                   std::string_view shown, std::ostream& out);

// A folder in the root's accounts folder, with the name its account.json gives it (else the
// folder's own name).
struct AccountDir {
    std::string folder;
    std::string name;
    bool operator==(const AccountDir&) const = default;
};

// The account folders of a root, sorted by folder, then name; none when the accounts folder is
// missing or cannot be read.
[[nodiscard]] std::vector<AccountDir> account_dirs(const fs::path& root);

// "Password (shown as typed): " on the error stream, then one line of input without its line
// ends; an empty answer is the error "no password was given".
[[nodiscard]] Result<std::string> prompt_password(Console console);
// The prompt on the error stream, then one line of input without its line ends (empty at the end
// of input).
[[nodiscard]] Result<std::string> confirm_typed(Console console, std::string_view prompt);
// Whether a four-character text is "none" in any mix of cases.
[[nodiscard]] bool is_none_word(std::string_view text);

}  // namespace ostrel::manage
