#include "describe/describe.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "json/json.h"
#include "platform/files.h"
#include "store/runs.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::describe {

// The three files as they are written: the members in this order, null for what is not
// known, indented by two spaces.
struct AccountFile {
    std::string id;
    std::string name;
    std::string written;
};
constexpr auto json_record(json::Tag<AccountFile>) {
    using namespace ostrel::json;
    return record("AccountFile", required("id", &AccountFile::id), required("name", &AccountFile::name),
                  required("written", &AccountFile::written));
}

struct ComputersFile {
    std::string account;
    std::string written;
    std::vector<ComputerEntry> computers;
};
constexpr auto json_record(json::Tag<ComputersFile>) {
    using namespace ostrel::json;
    return record("ComputersFile", required("account", &ComputersFile::account),
                  required("written", &ComputersFile::written), required("computers", &ComputersFile::computers));
}

struct ArchiveFile {
    std::string set_id;
    std::string name;
    std::optional<OwningComputer> computer;
    std::uint64_t runs = 0;
    std::string first_run;
    std::string last_run;
    std::optional<std::int64_t> bytes_described;
    std::string written;
};
constexpr auto json_record(json::Tag<ArchiveFile>) {
    using namespace ostrel::json;
    using A = ArchiveFile;
    return record("ArchiveFile", required("set_id", &A::set_id), required("name", &A::name),
                  optional("computer", &A::computer), required("runs", &A::runs), required("first_run", &A::first_run),
                  required("last_run", &A::last_run), optional("bytes_described", &A::bytes_described),
                  required("written", &A::written));
}

namespace {

constexpr std::string_view kSealedName =
    "sealed - only the account's own computers can read what this archive is";

bool is_folder(const fs::path& p) { return platform::is_folder(p).value_or(false); }

// The names of the folders in `folder`, a link to a folder counted as one.
std::vector<std::string> folders_in(const fs::path& folder) {
    std::vector<std::string> out;
    auto names = platform::list_folder(folder);
    if (!names) return out;
    for (platform::FolderEntry& e : *names) {
        if (e.kind == platform::FileKind::folder || (e.kind == platform::FileKind::link && is_folder(folder / e.name)))
            out.push_back(std::move(e.name));
    }
    return out;
}

// Writes the text beside the file under a ".part" name of its own (two computers of one
// account may describe it at once) and renames it over the file. A failure is logged with
// the file's own name; the file stays as it was.
void put_whole(const fs::path& file, const std::string& text) {
    const fs::path temp = platform::unique_temp_path(file, ".part");
    auto written = platform::write_replacement(temp, file, text);
    if (written) written = platform::rename_over(temp, file);
    if (!written) {
        log_target("ostrel_store::describe")->warn("could not write {}: {}", file.string(), written.error().message());
    }
}

std::optional<json::Value> read_json_file(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    auto value = json::read<json::Value>(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

void write_account_json(const fs::path& account_folder, std::string_view id, std::string_view name) {
    if (!is_folder(account_folder)) return;
    const AccountFile file{std::string(id), std::string(name), time_words::now_utc_stamp()};
    put_whole(account_folder / "account.json", json::write_pretty(file));
}

void write_computers_json(const fs::path& account_folder, std::string_view account_name,
                          const std::vector<DescribedComputer>& rows) {
    if (!is_folder(account_folder)) return;
    ComputersFile file{std::string(account_name), time_words::now_utc_stamp(), {}};
    for (const auto& [row, archives] : rows) file.computers.push_back(computer_entry(row, archives));
    put_whole(account_folder / "computers.json", json::write_pretty(file));
}

void write_archive_json(const fs::path& archive_folder, std::string_view set_id, const SnapshotHeader& run,
                        const std::optional<OwningComputer>& computer) {
    if (!is_folder(archive_folder)) return;
    fs::path path = archive_folder / "archive.json";
    std::string first_run = run.run_time_utc;
    if (auto old = read_json_file(path)) {
        if (const json::Value* f = old->find("first_run"); f && f->as_string()) first_run = *f->as_string();
    }
    const ArchiveFile file{std::string(set_id),
                           std::string(kSealedName),
                           computer,
                           static_cast<std::uint64_t>(count_run_files(archive_folder)),
                           std::move(first_run),
                           run.run_time_utc,
                           run.total_bytes,
                           time_words::now_utc_stamp()};
    put_whole(path, json::write_pretty(file));
}

std::string local_date_text(std::int64_t t) {
    if (t >= 0) return time_words::local_clock(static_cast<std::uint64_t>(t)).date;
    // Before 1970 the local calendar is not at hand: the UTC day, counted down.
    std::int64_t day = t / 86400 - (t % 86400 != 0 ? 1 : 0);
    time_words::Civil c = time_words::civil_from_days(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    return buf;
}

std::vector<AccountDir> account_dirs(const fs::path& root) {
    std::vector<AccountDir> out;
    for (std::string& folder : folders_in(root / "accounts")) {
        std::string name = folder;
        if (auto doc = read_json_file(root / "accounts" / folder / "account.json")) {
            if (const json::Value* n = doc->find("name"); n && n->as_string()) name = *n->as_string();
        }
        out.push_back({std::move(folder), std::move(name)});
    }
    std::sort(out.begin(), out.end(), [](const AccountDir& a, const AccountDir& b) {
        return a.folder != b.folder ? a.folder < b.folder : a.name < b.name;
    });
    return out;
}

std::vector<std::string> archive_dirs(const fs::path& account_folder) {
    std::vector<std::string> out = folders_in(account_folder / "archives");
    std::sort(out.begin(), out.end());
    return out;
}

std::string size_words(std::int64_t bytes) { return text::size_words(bytes); }

}  // namespace ostrel::describe
