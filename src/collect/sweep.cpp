// Sweep and compaction: the only code that removes what clients stored.
//
// Invariants:
// 1. Nothing is removed unless the account's gate is held and `recheck_plan` has just found
//    the account's archives and runs as the plan saw them. Runs are recorded only under the
//    gate, so no run can land between the check and the removal it allows.
// 2. Every turn under the gate begins with its own re-check: a run that landed between turns
//    stops the account before the next removal.
// 3. Only what the plan named is removed: its dropped runs, its dead packs, its leftovers, and
//    in a compaction the chunks of a pack that are not in the plan's live list for it.
// 4. A pack's rows leave the index (and its totals) in one transaction before its file goes.

#include "collect/sweep.h"

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "describe/describe.h"
#include "json/json.h"
#include "platform/files.h"
#include "store/gate.h"
#include "store/packs.h"
#include "store/runs.h"
#include "text/unicode.h"

namespace ostrel::collect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefusedPlan = "it could not be read whole when this was planned";
constexpr auto kTurn = std::chrono::milliseconds(500);

std::string cut8(std::string_view id) { return std::string(text::first_chars(id, 8)); }

// The gate, or the reason the account is left (it is held elsewhere), or an error that ends
// the whole run.
struct GateTry {
    std::optional<AccountGate> gate;
    std::optional<std::string> held;
};

StoreResult<GateTry> try_gate(AccountStore& store) {
    auto gate = take_gate(store.folder(), kGateWaitCollection);
    if (gate) return GateTry{std::move(*gate), std::nullopt};
    if (gate.error().kind() == StoreError::Kind::GateHeld) return GateTry{std::nullopt, gate.error().message()};
    return tl::unexpected(gate.error());
}

// The gate with the account found as the plan saw it (invariants 1 and 2); or, in `held`,
// why the account is left: the gate held elsewhere, or what changed.
StoreResult<GateTry> hold_and_recheck(AccountStore& store, const std::vector<ArchiveSeen>& seen) {
    auto gate = try_gate(store);
    if (!gate || gate->held) return gate;
    if (auto reason = recheck_plan(store, seen)) return GateTry{std::nullopt, std::move(reason)};
    return gate;
}

// Brings archive.json up to date with the runs now listed; best effort.
void rewrite_archive_json(AccountStore& store, const std::string& set) {
    auto runs = list_runs(store, set);
    if (!runs) return;
    fs::path file = set_folder(store, set) / "archive.json";
    auto bytes = platform::read_file(file);
    if (!bytes) return;
    auto doc = json::read<json::Value>(*bytes);
    if (!doc) return;
    if (doc->is_null()) *doc = json::Value(json::Object{});
    json::Object* members = doc->as_object();
    if (!members) return;
    (*members)["runs"] = json::Value(static_cast<std::uint64_t>(runs->size()));
    if (!runs->empty()) {
        (*members)["first_run"] = json::Value(runs->front().run_time_utc);
        (*members)["last_run"] = json::Value(runs->back().run_time_utc);
    }
    // A temporary name of its own: a computer of the account may describe it meanwhile.
    const fs::path temp = platform::unique_temp_path(file, ".part");
    // The object keeps its members by name, so they are written in name order.
    if (platform::write_replacement(temp, file, json::write_pretty(*doc)) && !platform::rename_over(temp, file)) {
        (void)platform::remove_name(temp);
    }
}

// The index of chunks by pack for as long as packs are being deleted or rewritten.
class PackLookup {
public:
    explicit PackLookup(AccountStore& store) : store_(store) { index_chunks_by_pack(store_); }
    ~PackLookup() { unindex_chunks_by_pack(store_); }
    PackLookup(const PackLookup&) = delete;
    PackLookup& operator=(const PackLookup&) = delete;

private:
    AccountStore& store_;
};

long long waste_percent(const WastedPack& w) {
    double total = static_cast<double>(w.live_bytes) + static_cast<double>(w.dead_bytes);
    if (total <= 0) return 0;
    return std::llround(100.0 * static_cast<double>(w.dead_bytes) / total);
}

StoreResult<AccountSweep> sweep_account(ChunkStore& chunks, const AccountPlan& plan) {
    AccountSweep out;
    out.name = plan.name;
    if (!plan.refused.empty()) {
        out.left_alone = std::string(kRefusedPlan);
        return out;
    }
    auto opened = chunks.open_account(plan.id);
    if (!opened) return tl::unexpected(opened.error());
    AccountStore& store = **opened;

    std::vector<std::string> touched;
    {
        auto gate = hold_and_recheck(store, plan.seen);
        if (!gate) return tl::unexpected(gate.error());
        if (gate->held) {
            out.left_alone = gate->held;
            return out;
        }
        for (const auto& d : plan.runs_dropped) {
            auto removed = delete_run(store, d.archive, d.run);
            if (!removed) return tl::unexpected(removed.error());
            if (!*removed) continue;
            ++out.runs_dropped;
            if (std::find(touched.begin(), touched.end(), d.archive) == touched.end()) touched.push_back(d.archive);
        }
        // The dropped runs must stay gone before their packs go: a run brought back by a power
        // cut would name chunks that are no longer kept.
        for (const auto& set : touched) {
            if (auto synced = platform::sync_path(set_folder(store, set)); !synced) return io_fail(synced.error());
        }
    }
    for (const auto& set : touched) rewrite_archive_json(store, set);

    auto files = list_pack_files(store);
    if (!files) return tl::unexpected(files.error());
    std::map<std::string, std::int64_t, std::less<>> sizes;
    for (const auto& f : *files) sizes[f.name + (f.unfinished ? ".part" : "")] = static_cast<std::int64_t>(f.bytes);
    auto size_of = [&](const std::string& key) {
        auto it = sizes.find(key);
        return it == sizes.end() ? std::int64_t{0} : it->second;
    };

    std::optional<PackLookup> lookup;
    if (!plan.dead_packs.empty()) lookup.emplace(store);
    std::size_t next = 0;
    while (next < plan.dead_packs.size()) {
        auto gate = hold_and_recheck(store, plan.seen);
        if (!gate) return tl::unexpected(gate.error());
        if (gate->held) {
            out.left_alone = gate->held;
            return out;
        }
        auto began = std::chrono::steady_clock::now();
        auto rows = delete_packs(store, std::span(plan.dead_packs).subspan(next), began + kTurn);
        if (!rows) return tl::unexpected(rows.error());
        for (std::int64_t r : *rows) {
            ++out.packs_deleted;
            out.chunks_forgotten += static_cast<std::uint64_t>(std::max<std::int64_t>(0, r));
            out.bytes_freed += size_of(plan.dead_packs[next++]);
        }
    }

    if (!plan.leftovers.empty() || !plan.run_leftovers.empty()) {
        auto gate = try_gate(store);
        if (!gate) return tl::unexpected(gate.error());
        if (gate->held) {
            out.left_alone = gate->held;
            return out;
        }
        for (const auto& pack : plan.leftovers) {
            auto removed = remove_pack_part(store, pack);
            if (!removed) return tl::unexpected(removed.error());
            if (!*removed) continue;  // still being written
            ++out.leftovers_removed;
            out.bytes_freed += size_of(pack + ".part");
        }
        for (const auto& left : plan.run_leftovers) {
            auto size = platform::file_size(set_folder(store, left.archive) / left.run);
            if (auto r = remove_run_leftover(store, left.archive, left.run); !r) return tl::unexpected(r.error());
            ++out.leftovers_removed;
            out.bytes_freed += size ? static_cast<std::int64_t>(*size) : 0;
        }
    }
    return out;
}

StoreResult<AccountCompaction> compact_account(ChunkStore& chunks, const AccountPlan& plan, std::uint32_t over,
                                               bool act) {
    AccountCompaction out;
    out.name = plan.name;
    if (!plan.refused.empty()) {
        out.left_alone = std::string(kRefusedPlan);
        return out;
    }
    auto opened = chunks.open_account(plan.id);
    if (!opened) return tl::unexpected(opened.error());
    AccountStore& store = **opened;

    if (act) {
        for (const auto& d : plan.runs_dropped) {
            auto runs = list_runs(store, d.archive);
            if (!runs) continue;
            for (const auto& r : *runs) {
                if (r.run_time_utc == d.run) {
                    out.left_alone = fmt::format(
                        "the runs this plan drops are still here ({} {}) - sweep first, with --delete",
                        cut8(d.archive), d.run);
                    return out;
                }
            }
        }
    }

    std::optional<PackLookup> lookup;
    for (const auto& w : plan.wasted) {
        if (waste_percent(w) < static_cast<long long>(over)) continue;
        auto live = plan.live_lists.find(w.pack);
        if (live == plan.live_lists.end()) continue;
        if (act && !lookup) lookup.emplace(store);
        if (!act) {
            ++out.packs;
            out.chunks_moved += w.live_chunks;
            out.bytes_moved += w.live_bytes;
            out.bytes_freed += w.dead_bytes;
            continue;
        }
        auto gate = hold_and_recheck(store, plan.seen);
        if (!gate) return tl::unexpected(gate.error());
        if (gate->held) {
            out.left_alone = gate->held;
            return out;
        }
        std::vector<std::string> keep;
        keep.reserve(live->second.size());
        for (const auto& name : live->second) keep.push_back(crypto::to_hex(name));
        auto done = compact_pack(store, w.pack, keep);
        if (!done) {
            out.refusals.push_back(fmt::format("{}: {}", cut8(w.pack), store_error_text(done.error())));
            continue;
        }
        ++out.packs;
        out.chunks_moved += static_cast<std::uint64_t>(std::max<std::int64_t>(0, done->chunks_moved));
        out.chunks_dropped += static_cast<std::uint64_t>(std::max<std::int64_t>(0, done->chunks_dropped));
        out.bytes_moved += done->bytes_moved;
        out.bytes_freed += done->bytes_freed;
    }
    return out;
}

}  // namespace

std::optional<std::string> recheck_plan(AccountStore& store, const std::vector<ArchiveSeen>& seen) {
    std::map<std::string, std::set<std::string>> now;
    for (const auto& set : describe::archive_dirs(store.folder())) {
        auto runs = list_runs(store, set);
        if (!runs) return fmt::format("{} would not list its runs: {}", cut8(set), store_error_text(runs.error()));
        auto& times = now[set];
        for (const auto& r : *runs) times.insert(r.run_time_utc);
    }
    for (const auto& s : seen) {
        auto it = now.find(s.set_id);
        if (it == now.end()) return fmt::format("{} is no longer there", cut8(s.set_id));
        std::set<std::string_view> planned(s.run_times.begin(), s.run_times.end());
        for (const auto& t : it->second) {
            if (!planned.contains(t)) {
                return fmt::format("a run landed in {} while this was working - run it again", cut8(s.set_id));
            }
        }
    }
    for (const auto& [set, times] : now) {
        bool known = false;
        for (const auto& s : seen) known = known || s.set_id == set;
        if (!known) return fmt::format("{} appeared while this was working - run it again", cut8(set));
    }
    return std::nullopt;
}

StoreResult<SweepResult> sweep_collection(const fs::path&, ChunkStore& chunks, const CollectionPlan& plan) {
    SweepResult out;
    for (const auto& account : plan.accounts) {
        auto swept = sweep_account(chunks, account);
        if (!swept) return tl::unexpected(swept.error());
        out.accounts.push_back(std::move(*swept));
    }
    return out;
}

StoreResult<CompactionResult> compact_packs(const fs::path&, ChunkStore& chunks, const CollectionPlan& plan,
                                            std::uint32_t over_percent, bool act) {
    CompactionResult out;
    out.over_percent = over_percent;
    for (const auto& account : plan.accounts) {
        auto done = compact_account(chunks, account, over_percent, act);
        if (!done) return tl::unexpected(done.error());
        out.accounts.push_back(std::move(*done));
    }
    return out;
}

}  // namespace ostrel::collect
