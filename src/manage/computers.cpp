// Finding the computer an operator names, listing an account's computers, and the account
// folders in the data root.
#include <algorithm>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "json/json.h"
#include "manage/manage.h"
#include "manage/words.h"
#include "platform/files.h"
#include "registry/registry.h"
#include "time_words/time_words.h"

namespace ostrel::manage {

namespace {

// A computer is current while no other has replaced it and it has not been signed out; either mark
// alone ends that.
bool is_current(const DeviceRow& row) { return !row.superseded_by && !row.revoked_at; }

std::string ids_of(const std::vector<DeviceRow>& rows) {
    std::string out;
    for (const auto& row : rows) {
        if (!out.empty()) out += ", ";
        out += row.device_id;
    }
    return out;
}

}  // namespace

// Compares the label exactly, upper and lower case included. Labels need not be unique, so several
// rows may come back, in the order they were given.
std::vector<DeviceRow> computers_named(const std::vector<DeviceRow>& rows, std::string_view name) {
    std::vector<DeviceRow> out;
    for (const auto& row : rows) {
        if (row.label == name) out.push_back(row);
    }
    return out;
}

std::vector<DeviceRow> current_computers_named(const std::vector<DeviceRow>& rows, std::string_view name) {
    std::vector<DeviceRow> out;
    for (const auto& row : computers_named(rows, name)) {
        if (is_current(row)) out.push_back(row);
    }
    return out;
}

// Tries the id, then the name among current computers, then the name among all. With a, b and c
// all called laptop and only c current, "laptop" finds c. With b and c current it fails and lists
// those two ids; with none current it lists all three.
Result<DeviceRow> find_device_row(const std::vector<DeviceRow>& rows, std::string_view computer,
                                  std::string_view account) {
    // The id goes first because it is what the error below tells the operator to use: it has to
    // work even where another computer has that same text as its label.
    for (const auto& row : rows) {
        if (row.device_id == computer) return row;
    }
    std::vector<DeviceRow> candidates = current_computers_named(rows, computer);
    // Lets a name held only by replaced or signed-out computers still be found, so that Revoke can
    // say how such a computer stands.
    if (candidates.empty()) candidates = computers_named(rows, computer);
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) {
        return fail(fmt::format("no computer on {} is called {}.  \"accounts computers\" lists them, with their ids.",
                                account, computer));
    }
    return fail(fmt::format("{} computers on {} are called {}; say which by its id: {}", candidates.size(), account,
                            computer, ids_of(candidates)));
}

Result<void> print_account_computers(Registry& registry, std::string_view folder, std::string_view shown,
                                     std::ostream& out) {
    auto rows = registry.account_devices(folder);
    if (!rows) return tl::unexpected(rows.error().to_error());
    if (rows->empty()) {
        out << fmt::format("{}: no computers have signed in.\n", shown);
        return {};
    }
    out << fmt::format("{}:\n", shown);
    for (const auto& chain : replacement_chains(*rows)) {
        const DeviceRow& head = chain.head;
        // Archives are counted for the head of each chain only; the computers it took over from
        // are listed below it without a count. Lines are written as they are made, so an error
        // here leaves the earlier chains already printed.
        auto owned = registry.owned_sets(folder, head.device_id);
        if (!owned) return tl::unexpected(owned.error().to_error());
        std::size_t n = owned->size();
        std::string last = head.last_seen ? "last backup " + time_words::stored_time_text(*head.last_seen)
                                          : std::string("never backed up");
        std::string version = "Ostrel " + head.version.value_or("?");
        out << fmt::format("  {}  {}  {}  {}  {} archive{}  {}\n", pad_right(head.label, 26),
                           pad_right(device_standing_text(head), 10), pad_right(last, 34), pad_right(version, 14), n,
                           plural(n), head.device_id);
        for (const auto& earlier : chain.replaced) {
            out << fmt::format("      took over from {}, {}  {}\n", earlier.label, device_standing_text(earlier),
                               earlier.device_id);
        }
    }
    return {};
}

std::vector<AccountDir> account_dirs(const fs::path& root) {
    std::vector<AccountDir> out;
    const fs::path accounts = root / "accounts";
    auto listed = platform::list_folder(accounts);
    // A folder that cannot be listed, or is not there, counts as holding no accounts; the caller
    // sees no error.
    if (!listed) return out;
    for (const platform::FolderEntry& entry : *listed) {
        const fs::path path = accounts / entry.name;
        if (!platform::is_folder(path).value_or(false)) continue;  // a link to a folder counts
        AccountDir dir;
        dir.folder = entry.name;
        // The folder's name stands in until account.json gives a better one. A file that is
        // missing, does not parse or has a "name" that is not a string leaves it so: folder ann
        // with the name "Ann" shows Ann, with the name 5 it shows ann.
        dir.name = dir.folder;
        if (auto text = platform::read_file(path / "account.json")) {
            if (auto doc = json::read<json::Value>(*text)) {
                if (const json::Value* name = doc->find("name")) {
                    if (const std::string* s = name->as_string()) dir.name = *s;
                }
            }
        }
        out.push_back(std::move(dir));
    }
    // Sorted here, so the listing does not depend on the order in which the folder was read.
    std::sort(out.begin(), out.end(), [](const AccountDir& a, const AccountDir& b) {
        return a.folder != b.folder ? a.folder < b.folder : a.name < b.name;
    });
    return out;
}

}  // namespace ostrel::manage
