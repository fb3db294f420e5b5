/*
 * Renders small JSON descriptions in memory and puts each over its file with a rename, and lists
 * account and archive folders for callers that need their names. The writers first check that the
 * folder exists and do nothing otherwise, so describing something never creates its folder. Two of
 * the files are also read back: account_dirs takes the account's name from account.json, and
 * write_archive_json takes the first run's time from the archive.json it is about to replace. A
 * file that is missing or does not parse counts as having nothing to say, and the caller falls
 * back to a value of its own.
 */
#include "describe/describe.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "json/json.h"
#include "platform/files.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::describe {

namespace {

// Goes into the "name" of every archive.json, whichever set it describes; the set is told apart by
// its set_id.
constexpr std::string_view kSealedName =
    "sealed - only the account's own computers can read what this archive is";

// An error while asking counts as "not a folder", so the writers skip a path they cannot examine.
bool is_folder(const fs::path& p) { return platform::is_folder(p).value_or(false); }

// The names of the folders in `folder`, a link to a folder counted as one.
std::vector<std::string> folders_in(const fs::path& folder) {
    std::vector<std::string> out;
    auto names = platform::list_folder(folder);
    if (!names) return out;
    for (platform::FolderEntry& e : *names) {
        // The name is moved out only after the test has used it to build the link's path. A link
        // that does not lead to a folder is left out.
        if (e.kind == platform::FileKind::folder || (e.kind == platform::FileKind::link && is_folder(folder / e.name)))
            out.push_back(std::move(e.name));
    }
    return out;
}

// Writes the text beside the file under a ".part" name of its own (two computers of one
// account may describe it at once) and renames it over the file. A failure is logged with
// the file's own name; the file stays as it was.
void put_whole(const fs::path& file, const std::string& text) {
    // The rename is tried only after the write succeeded, so an incomplete text never takes the
    // place of the earlier file.
    const fs::path temp = platform::unique_temp_path(file, ".part");
    auto written = platform::write_replacement(temp, file, text);
    if (written) written = platform::rename_over(temp, file);
    if (!written) {
        log_target("ostrel_store::describe")->warn("could not write {}: {}", file.string(), written.error().message());
    }
}

// The key is written even without a value, as null, so that each computer's entry has the same
// keys.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
        w.string(time_words::stored_time_text(*v));
    } else {
        w.null();
    }
}

// Missing, unreadable and malformed files all give none; callers cannot tell them apart and use
// their fallback.
std::optional<json::Value> read_json_file(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    auto value = json::read<json::Value>(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Counts by name alone and leaves out archive.json, which would otherwise add one to its own
// count: a.json, b.json, archive.json and a.json.part make 2. A folder that cannot be opened
// counts 0, and an error on the way ends the count at what was found so far.
std::size_t count_run_files(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".json") && name != "archive.json") ++n;
    }
    return n;
}

}  // namespace

void write_account_json(const fs::path& account_folder, std::string_view id, std::string_view name) {
    if (!is_folder(account_folder)) return;
    json::Writer w(true);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(name);
    w.key("written");
    w.string(time_words::now_utc_stamp());
    w.end_object();
    put_whole(account_folder / "account.json", w.take());
}

void write_computers_json(const fs::path& account_folder, std::string_view account_name,
                          const std::vector<DescribedComputer>& rows) {
    if (!is_folder(account_folder)) return;
    json::Writer w(true);
    w.begin_object();
    w.key("account");
    w.string(account_name);
    w.key("written");
    w.string(time_words::now_utc_stamp());
    w.key("computers");
    w.begin_array();
    for (const auto& [row, archives] : rows) {
        w.begin_object();
        w.key("device_id");
        w.string(row.device_id);
        w.key("label");
        w.string(row.label);
        w.key("enrolled");
        w.string(time_words::stored_time_text(row.enrolled));
        optional_text(w, "last_seen", row.last_seen);
        optional_text(w, "superseded_at", row.superseded_at);
        w.key("archives");
        w.begin_array();
        for (const auto& a : archives) w.string(a);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    put_whole(account_folder / "computers.json", w.take());
}

void write_archive_json(const fs::path& archive_folder, std::string_view set_id, const SnapshotHeader& run,
                        const std::optional<OwningComputer>& computer) {
    if (!is_folder(archive_folder)) return;
    fs::path file = archive_folder / "archive.json";
    // This run's time stands as the first unless the old file holds a string there. That file has
    // to be read before put_whole replaces it, since the earliest time is carried from one
    // archive.json to the next and is not worked out from the runs.
    std::string first_run = run.run_time_utc;
    if (auto old = read_json_file(file)) {
        if (const json::Value* f = old->find("first_run"); f && f->as_string()) first_run = *f->as_string();
    }
    json::Writer w(true);
    w.begin_object();
    w.key("set_id");
    w.string(set_id);
    w.key("name");
    w.string(kSealedName);
    w.key("computer");
    if (computer) {
        w.begin_object();
        w.key("device_id");
        w.string(computer->device_id);
        w.key("label");
        w.string(computer->label);
        w.end_object();
    } else {
        w.null();
    }
    w.key("runs");
    // Counted afresh from the folder each time, not added to the old number, so a missed write is
    // made good by the next one.
    w.integer(static_cast<std::uint64_t>(count_run_files(archive_folder)));
    w.key("first_run");
    w.string(first_run);
    w.key("last_run");
    w.string(run.run_time_utc);
    w.key("bytes_described");
    // An unknown total is null, not 0, which would read as an empty run.
    if (run.total_bytes) {
        w.integer(*run.total_bytes);
    } else {
        w.null();
    }
    w.key("written");
    w.string(time_words::now_utc_stamp());
    w.end_object();
    put_whole(file, w.take());
}

// Division truncates toward zero, so a negative moment with a remainder needs one day more taken
// off. -1 gives 0 - 1 = day -1, 1969-12-31; -86400 divides evenly and is also day -1; -86401 gives
// -1 - 1 = day -2, 1969-12-30.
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
        // A copy, because the folder's own name is still needed for the path below and for the
        // result.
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
