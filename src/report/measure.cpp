/*
 * Works out what runs occupy by gathering the chunk names of their reference lists and adding up
 * the stored lengths, with the account's cache asked first. Results are computed and stored in
 * measure_runs; the newest-run functions choose the runs and then recall, wait, or start a worker.
 * The worker hands nothing back: its result reaches later callers through the cache, under the
 * same key. measure_runs passes errors on, while the newest-run functions turn them into absent or
 * unset values.
 */
#include "report/measure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "crypto/crypto.h"
#include "describe/describe.h"
#include "store/runs.h"

namespace ostrel::report {

std::string measure_key(const std::vector<RunToMeasure>& runs) {
    std::vector<std::string> lines;
    lines.reserve(runs.size());
    // A newer run changes its archive's line and so the whole key, which is why cached results
    // need no clearing here. Set b at time 2 and set a at time 1 join as "a@1", newline, "b@2".
    for (const auto& r : runs) lines.push_back(r.set_id + "@" + r.run.run_time_utc);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return "live:" + crypto::sha256_hex(joined);
}

StoreResult<ChunkTotals> measure_runs(AccountStore& store, const std::vector<RunToMeasure>& runs) {
    std::string key = measure_key(runs);
    auto kept = recall_measure(store, key);
    if (!kept) return tl::unexpected(kept.error());
    // The outer result fails when the cache cannot be read; an empty inner value means these runs
    // have no kept measurement yet.
    if (*kept) return **kept;
    // One collection serves all the runs, so a chunk that several of them name is counted once.
    // Measuring each run apart and adding would count it again.
    ChunkNames names;
    for (const auto& r : runs) {
        if (auto g = gather_reference_names(store, r.run, names); !g) return tl::unexpected(g.error());
    }
    auto lengths = chunk_lengths(store, names);
    if (!lengths) return tl::unexpected(lengths.error());
    // A result that cannot be kept is returned as an error, even though the lengths are already
    // known.
    if (auto r = remember_measure(store, key, lengths->chunks, lengths->bytes); !r) return tl::unexpected(r.error());
    return *lengths;
}

NewestRunMeasure measure_newest_run(AccountStore& store, std::string_view set_id) {
    NewestRunMeasure out;
    auto runs = list_runs(store, set_id, SealedText::left_out);
    if (!runs || runs->empty()) return out;
    const SnapshotHeader& newest = runs->back();
    out.files = newest.file_count;
    // The file count is already set and stays in the answer, whether the list is empty or the
    // measurement below fails.
    if (newest.reference_chunks.empty()) return out;
    auto m = measure_runs(store, {RunToMeasure{std::string(set_id), newest}});
    if (m) {
        // Clamped before the cast, because -1 as unsigned would become 18446744073709551615. Bytes
        // stay signed and need no clamp.
        out.chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m->chunks));
        out.bytes = m->bytes;
    }
    return out;
}

NewestRunsMeasure measure_newest_runs(const std::shared_ptr<AccountStore>& store,
                                      const std::vector<std::string>& set_ids, bool may_wait) {
    NewestRunsMeasure out;
    out.archives = set_ids.size();
    std::vector<RunToMeasure> kept;
    for (const auto& id : set_ids) {
        auto runs = list_runs(*store, id, SealedText::left_out);
        if (!runs || runs->empty()) continue;
        const SnapshotHeader& newest = runs->back();
        // A run must have both figures to count, so described and measured_bytes cover the same
        // runs and can be compared.
        if (!newest.total_bytes || newest.reference_chunks.empty()) continue;
        ++out.runs;
        out.described += *newest.total_bytes;
        kept.push_back({id, newest});
    }
    if (!kept.empty()) {
        std::string key = measure_key(kept);
        auto recalled = recall_measure(*store, key);
        // A failed cache read is treated like a missing entry and falls through to measuring.
        if (recalled && *recalled) {
            out.measured_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*recalled)->bytes));
            out.measured_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*recalled)->chunks));
            out.measured = true;
        } else if (may_wait) {
            if (auto m = measure_runs(*store, kept)) {
                out.measured_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m->bytes));
                out.measured_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m->chunks));
                out.measured = true;
            }
        } else {
            if (begin_measuring(*store, key)) {
                try {
                    // The thread holds its own shared pointer, so the store outlives the caller.
                    // The runs can be moved, as they are not used again, but the key is copied
                    // because the handler below still needs it.
                    std::thread(measure_in_background, store, std::move(kept), key).detach();
                } catch (const std::system_error& e) {
                    // No thread to be had: nothing is measured, and the mark must not stay.
                    log_target("ostrel_store::report")->warn("what an account's newest runs occupy could not be measured: {}",
                                               e.what());
                    end_measuring(*store, key);
                }
            }
            out.measuring = true;
        }
    }
    if (auto totals = account_totals(*store)) {
        out.stored_bytes = totals->bytes;
        out.stored_chunks = totals->chunks;
    }
    return out;
}

void measure_in_background(const std::shared_ptr<AccountStore>& store, std::vector<RunToMeasure> runs,
                           std::string key) {
    auto m = measure_runs(*store, runs);
    if (!m) {
        log_target("ostrel_store::report")->warn("what an account's newest runs occupy could not be measured: {}",
                                   store_error_text(m.error()));
    }
    // Reached after success and failure alike; a mark left behind would keep later calls from
    // starting a worker for this key.
    end_measuring(*store, key);
}

void measure_after_run(const std::shared_ptr<AccountStore>& store, std::optional<std::string> set_id) {
    auto started = std::chrono::steady_clock::now();
    // may_wait is true, so the work is done on this thread, and the answers are dropped because
    // filling the cache is the purpose. If the account has just this one archive, the second call
    // finds the first one's key.
    if (set_id) (void)measure_newest_runs(store, {*set_id}, true);
    (void)measure_newest_runs(store, describe::archive_dirs(store->folder()), true);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The floor makes ten full seconds the limit: 9.7 floors to 9 and stays silent, 10.2 is logged
    // as 10.
    if (took > 9.0 && std::floor(took) > 9.0) {
        log_target("ostrel_store::report")->info("measuring what an account's newest runs occupy took {} seconds",
                                   static_cast<long long>(std::llround(took)));
    }
}

}  // namespace ostrel::report
