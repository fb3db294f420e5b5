#pragma once
// What runs occupy: the stored length of the distinct chunks their reference lists name,
// each chunk counted once. Every answer is kept in the account's `measured` table under a key
// naming exactly the runs measured, so asking again after nothing changed is one look-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/snapshot.h"
#include "store/account.h"
#include "store/totals.h"

namespace ostrel::report {

// One run to measure: its archive's set id and its header.
struct RunToMeasure {
    std::string set_id;
    SnapshotHeader run;
};

// "live:" and the SHA-256 of the runs' "set@RunTimeUtc" lines sorted and joined by "\n";
// the order of the runs given does not matter.
[[nodiscard]] std::string measure_key(const std::vector<RunToMeasure>& runs);

// (chunks, bytes) of the runs together, from the cache or worked out and cached.
[[nodiscard]] StoreResult<ChunkTotals> measure_runs(AccountStore& store, const std::vector<RunToMeasure>& runs);

// The newest run of one archive: its FileCount, and what it occupies when it has a reference
// list and the measurement worked. All absent for an archive without runs.
struct NewestRunMeasure {
    std::optional<std::int64_t> files;
    std::optional<std::uint64_t> chunks;
    std::optional<std::int64_t> bytes;
    friend bool operator==(const NewestRunMeasure&, const NewestRunMeasure&) = default;
};
[[nodiscard]] NewestRunMeasure measure_newest_run(AccountStore& store, std::string_view set_id);

// The newest runs of several archives together, as the admin account page shows them.
struct NewestRunsMeasure {
    std::uint64_t archives = 0;
    std::uint64_t runs = 0;           // newest runs that state TotalBytes and have a reference list
    std::int64_t described = 0;       // their TotalBytes summed
    std::uint64_t measured_bytes = 0; // when `measured`
    std::uint64_t measured_chunks = 0;
    std::int64_t stored_bytes = 0;    // the account's kept totals, 0 when unreadable
    std::int64_t stored_chunks = 0;
    bool measured = false;
    bool measuring = false;           // a worker thread is measuring these runs
};
// Never fails. With may_wait false an uncached measurement is left to a detached worker
// thread (one per key at a time) and `measuring` is set.
[[nodiscard]] NewestRunsMeasure measure_newest_runs(const std::shared_ptr<AccountStore>& store,
                                                    const std::vector<std::string>& set_ids, bool may_wait);

// The body of the thread started after a run is recorded: warms the key of that archive's
// newest run and the key of all the account's newest runs.
void measure_after_run(const std::shared_ptr<AccountStore>& store, std::optional<std::string> set_id);
// The body of the worker measure_newest_runs starts; clears the key's mark when done.
void measure_in_background(const std::shared_ptr<AccountStore>& store, std::vector<RunToMeasure> runs,
                           std::string key);

}  // namespace ostrel::report
