#include "store/runs.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "store/chunks.h"
#include "store/gate.h"
#include "store/keys.h"

namespace ostrel {

namespace {

constexpr std::size_t kNameBytes = 32;

bool stamp_is_a_time(const std::string& stamp) { return stamp.size() >= 8 && stamp.size() <= 64; }

StoreError not_a_time() { return StoreError::bad_snapshot("the run time is not a time"); }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

fs::path run_path(const AccountStore& store, std::string_view set, const std::string& stamp) {
    return set_folder(store, set) / (stamp + ".json");
}

// The reference list: the bytes of the reference chunks joined and cut into 32-byte names.
StoreResult<std::vector<ChunkName>> reference_list(AccountStore& store, const SnapshotHeader& header) {
    std::vector<ChunkName> names;
    std::string carry;  // the start of a name that runs on into the next chunk
    for (const auto& chunk_name : header.reference_chunks) {
        auto bytes = read_chunk(store, chunk_name);
        if (!bytes) return tl::unexpected(bytes.error());
        std::string_view rest = *bytes;
        if (!carry.empty()) {
            std::size_t take = std::min(rest.size(), kNameBytes - carry.size());
            carry.append(rest.substr(0, take));
            rest.remove_prefix(take);
            if (carry.size() < kNameBytes) continue;
            ChunkName& n = names.emplace_back();
            std::memcpy(n.data(), carry.data(), kNameBytes);
            carry.clear();
        }
        for (; rest.size() >= kNameBytes; rest.remove_prefix(kNameBytes)) {
            ChunkName& n = names.emplace_back();
            std::memcpy(n.data(), rest.data(), kNameBytes);
        }
        carry.assign(rest);
    }
    if (!carry.empty())
        return store_fail(StoreError::bad_snapshot("the reference list is not a whole number of chunk names"));
    return names;
}

// Which of `names` (sorted, no repeats) the index lacks, looking each one up.
StoreResult<std::vector<ChunkName>> lacking_by_lookup(Index& index, const std::vector<ChunkName>& names) {
    std::vector<ChunkName> lacking;
    auto st = index.cached("SELECT 1 FROM chunks WHERE hash = ?1");
    if (!st) return db_fail(st.error());
    char hex[64];
    for (const auto& name : names) {
        crypto::to_hex_into(name, hex);
        (*st)->bind(1, std::string_view(hex, sizeof hex));
        auto row = (*st)->step();
        if (!row) return db_fail(row.error());
        (*st)->reset();
        if (!*row) lacking.push_back(name);
    }
    return lacking;
}

// The same by one pass over the index in its own order beside the sorted names: for a list
// naming much of the index this costs the same for every name, however large the index.
StoreResult<std::vector<ChunkName>> lacking_by_scan(Index& index, const std::vector<ChunkName>& names) {
    std::vector<ChunkName> lacking;
    auto st = index.cached("SELECT hash FROM chunks ORDER BY hash");
    if (!st) return db_fail(st.error());
    std::size_t next = 0;
    while (next < names.size()) {
        auto row = (*st)->step();
        if (!row) return db_fail(row.error());
        if (!*row) break;
        auto held = crypto::digest_from_hex((*st)->text_view(0));
        if (!held) continue;
        while (next < names.size() && names[next] < *held) lacking.push_back(names[next++]);
        if (next < names.size() && names[next] == *held) ++next;
    }
    (*st)->reset();
    lacking.insert(lacking.end(), names.begin() + static_cast<std::ptrdiff_t>(next), names.end());
    return lacking;
}

// Every chunk the reference list names is held; else SnapshotIncomplete with the first, in
// list order, that is not. The names are taken in the index's own order, so a long list
// walks the index instead of jumping about in it.
StoreResult<void> require_listed_held(AccountStore& store, const SnapshotHeader& header,
                                      std::vector<ChunkName> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    StoreResult<std::vector<ChunkName>> lacking;
    {
        auto index = store.index();
        // One read transaction for the whole list rather than one per look-up.
        auto reading = db::Transaction::begin(index->db(), db::Transaction::Kind::Deferred);
        if (!reading) return db_fail(reading.error());
        auto held = meta_value(*index, "chunks");
        if (!held) return tl::unexpected(held.error());
        lacking = chunk_lengths_scans(names.size(), *held) ? lacking_by_scan(*index, names)
                                                           : lacking_by_lookup(*index, names);
    }
    if (!lacking) return tl::unexpected(lacking.error());
    if (lacking->empty()) return {};
    // Rare: read the list again for its order, to name the first chunk it lacks.
    names = {};
    auto in_order = reference_list(store, header);
    if (!in_order) return tl::unexpected(in_order.error());
    for (const auto& name : *in_order)
        if (std::binary_search(lacking->begin(), lacking->end(), name))
            return store_fail(StoreError::snapshot_incomplete(crypto::to_hex(name)));
    return {};
}

}  // namespace

fs::path set_folder(const AccountStore& store, std::string_view set) {
    return store.folder() / "archives" / std::string(set);
}

StoreResult<std::string> record_run(AccountStore& store, std::string_view set, std::string_view body) {
    if (!is_store_name(set)) return store_fail(StoreError::bad_name(std::string(set)));
    auto header = read_snapshot_header(body);
    if (!header) return store_fail(StoreError::bad_snapshot(header.error().text()));
    std::string stamp = run_stamp(header->run_time_utc);
    if (!stamp_is_a_time(stamp)) return store_fail(not_a_time());
    if (auto recorded = recorded_key_id(store); recorded && !same_ignoring_ascii_case(header->key_id, *recorded))
        return store_fail(StoreError::key_mismatch(*recorded));
    if (header->reference_chunks.empty())
        return store_fail(StoreError::bad_snapshot(
            "a run has to list every chunk it depends on, in ReferenceChunks"));

    auto gate = take_gate(store.folder(), kGateWaitWriter);
    if (!gate) return tl::unexpected(gate.error());
    if (auto r = require_held(store, header->manifest_chunks, header->reference_chunks); !r)
        return tl::unexpected(r.error());
    auto list = reference_list(store, *header);
    if (!list) return tl::unexpected(list.error());
    if (auto r = require_listed_held(store, *header, std::move(*list)); !r) return tl::unexpected(r.error());

    const fs::path path = run_path(store, set, stamp);
    if (auto m = platform::make_folders_within(store.folder(), path.parent_path()); !m) return io_fail(m.error());
    // Flushed and its folder flushed too: a run answered as recorded survives a power cut.
    if (auto w = platform::write_file_atomic(path, body, {.temp_suffix = ".part"}); !w)
        return io_fail(w.error());
    auto index = store.index();
    if (auto r = add_run_to_bookkeeping(*index, *header); !r) return tl::unexpected(r.error());
    return stamp;
}

std::optional<std::string> run_already_recorded(AccountStore& store, std::string_view set,
                                                std::string_view body) {
    if (!is_store_name(set)) return std::nullopt;
    auto header = read_snapshot_header(body);
    if (!header) return std::nullopt;
    std::string stamp = run_stamp(header->run_time_utc);
    if (!stamp_is_a_time(stamp)) return std::nullopt;
    auto stored = platform::read_file(run_path(store, set, stamp));
    if (!stored || *stored != body) return std::nullopt;
    // A run whose bookkeeping could not all be written is not done yet: posting it again
    // must record it again, which fills the rows it lacks.
    auto index = store.index();
    auto complete = run_in_bookkeeping(*index, *header);
    if (!complete || !*complete) return std::nullopt;
    return stamp;
}

StoreResult<RunSurvey> survey_runs(AccountStore& store, std::string_view set, SealedText sealed) {
    if (!is_store_name(set)) return store_fail(StoreError::bad_name(std::string(set)));
    const fs::path folder = set_folder(store, set);
    RunSurvey survey;
    if (auto st = platform::status(folder); !st || st->kind == platform::FileKind::none) return survey;
    auto names = platform::list_folder(folder);
    if (!names) return io_fail(names.error());
    for (const platform::FolderEntry& entry : *names) {
        const fs::path p = folder / entry.name;
        const std::string& file = entry.name;
        if (file.ends_with(".part")) {
            survey.leftovers.push_back(file);
            continue;
        }
        if (p.extension() != ".json" || file == "archive.json") continue;
        auto bytes = platform::read_file(p);
        if (!bytes) {
            survey.unreadable.push_back(file + ": " + bytes.error().message());
            continue;
        }
        auto header = read_snapshot_header(*bytes);
        if (!header) {
            survey.unreadable.push_back(file + ": " + header.error().text());
            continue;
        }
        if (sealed == SealedText::left_out) header->sealed = std::string();
        survey.runs.push_back(std::move(*header));
    }
    std::stable_sort(survey.runs.begin(), survey.runs.end(), [](const SnapshotHeader& a, const SnapshotHeader& b) {
        return a.run_time_utc < b.run_time_utc;
    });
    std::sort(survey.unreadable.begin(), survey.unreadable.end());
    std::sort(survey.leftovers.begin(), survey.leftovers.end());
    return survey;
}

StoreResult<std::vector<SnapshotHeader>> list_runs(AccountStore& store, std::string_view set, SealedText sealed) {
    auto survey = survey_runs(store, set, sealed);
    if (!survey) return tl::unexpected(survey.error());
    return std::move(survey->runs);
}

StoreResult<void> remove_run_leftover(AccountStore& store, std::string_view set, std::string_view file) {
    if (!is_store_name(set)) return store_fail(StoreError::bad_name(std::string(set)));
    // Only a plain name that survey_runs could have given: never a path.
    if (!file.ends_with(".part") || file.find('/') != std::string_view::npos || file.starts_with("."))
        return store_fail(StoreError::bad_name(std::string(file)));
    if (auto removed = platform::remove_name(set_folder(store, set) / std::string(file)); !removed)
        return io_fail(removed.error());
    return {};
}

StoreResult<std::string> read_run(AccountStore& store, std::string_view set, std::string_view stamp) {
    if (!is_store_name(set)) return store_fail(StoreError::bad_name(std::string(set)));
    if (!is_store_name(stamp)) return store_fail(StoreError::bad_name(std::string(stamp)));
    auto bytes = platform::read_file(run_path(store, set, std::string(stamp)));
    // Only a run that is not there is no such run: one the disk fails to give back is a
    // failure to read it, never told as a run that was never kept.
    if (!bytes && (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory))
        return store_fail(StoreError::no_such_snapshot());
    if (!bytes) return io_fail(bytes.error());
    // A run file cut short (what a crash of an older store could leave) is never handed out
    // as the run.
    if (auto header = read_snapshot_header(*bytes); !header)
        return store_fail(StoreError::damaged(fmt::format(
            "the run {} of {} is damaged on this store's disk: it no longer reads as a run ({})", stamp, set,
            header.error().text())));
    return std::move(*bytes);
}

StoreResult<bool> delete_run(AccountStore& store, std::string_view set, std::string_view run_time) {
    if (!is_store_name(set)) return store_fail(StoreError::bad_name(std::string(set)));
    std::string stamp = run_stamp(run_time);
    if (!stamp_is_a_time(stamp)) return store_fail(not_a_time());
    auto removed = platform::remove_name(run_path(store, set, stamp));
    if (!removed) return io_fail(removed.error());
    return *removed;
}

StoreResult<std::vector<std::string>> reference_names(AccountStore& store, const SnapshotHeader& header) {
    auto list = reference_list(store, header);
    if (!list) return tl::unexpected(list.error());
    std::vector<std::string> names;
    names.reserve(list->size());
    for (const auto& name : *list) names.push_back(crypto::to_hex(name));
    return names;
}

StoreResult<std::vector<ChunkName>> reference_chunk_names(AccountStore& store, const SnapshotHeader& header) {
    return reference_list(store, header);
}

StoreResult<void> gather_reference_names(AccountStore& store, const SnapshotHeader& header,
                                         ChunkNames& names) {
    auto list = reference_list(store, header);
    if (!list) return tl::unexpected(list.error());
    names.insert(list->begin(), list->end());
    return {};
}

namespace {

bool is_referenced(Index& index, std::string_view name) {
    auto st = index.cached("SELECT 1 FROM bookkeeping WHERE hash = ?1");
    if (!st) return false;
    (*st)->bind(1, index_hash(name));
    auto row = (*st)->step();
    (*st)->reset();
    return row && *row;
}

}  // namespace

bool is_referenced(AccountStore& store, std::string_view name) {
    return store.with_reader([&](Index& index) { return is_referenced(index, name); });
}

std::size_t count_run_files(const fs::path& set_folder) {
    auto entries = platform::list_folder(set_folder);
    if (!entries) return 0;
    return static_cast<std::size_t>(std::count_if(entries->begin(), entries->end(), [](const platform::FolderEntry& e) {
        return e.name.ends_with(".json") && e.name != "archive.json";
    }));
}

}  // namespace ostrel
