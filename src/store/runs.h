#pragma once
// Runs of a set (an archive): a run is taken only when the account holds every chunk it
// depends on, and is then kept exactly as it came, one file per run under
// archives/<set>/<stamp>.json, the stamp made from its run time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/snapshot.h"
#include "store/account.h"
#include "store/totals.h"

namespace ostrel {

// Records a run after every check: the set's name, the body as a run, its stamp, its key id
// against the account's, a reference list that is there, and every chunk it names held,
// directly or through its reference list. Answers the run's stamp.
[[nodiscard]] StoreResult<std::string> record_run(AccountStore& store, std::string_view set,
                                                  std::string_view body);

// The stamp when this very body is already stored as that run with all its bookkeeping;
// none otherwise, and for every problem.
[[nodiscard]] std::optional<std::string> run_already_recorded(AccountStore& store, std::string_view set,
                                                              std::string_view body);

// Whether the runs read keep their Sealed text: the client's own, which only the listing
// of a set's runs gives back, and which may be most of a run's bytes.
enum class SealedText { kept, left_out };

// The set's runs ordered by run time (byte by byte); files that are not runs are passed over.
[[nodiscard]] StoreResult<std::vector<SnapshotHeader>> list_runs(AccountStore& store, std::string_view set,
                                                                 SealedText sealed = SealedText::kept);

// What a set's folder holds, as verification and collection look at it.
struct RunSurvey {
    std::vector<SnapshotHeader> runs;      // as list_runs answers them
    std::vector<std::string> unreadable;   // run files that cannot be read as runs: "<file>: <why>"
    std::vector<std::string> leftovers;    // file names of unfinished writes (ending ".part")
};
[[nodiscard]] StoreResult<RunSurvey> survey_runs(AccountStore& store, std::string_view set,
                                                SealedText sealed = SealedText::kept);
// Removes one unfinished write of the set's folder, named as survey_runs names it; one that is
// not there is no error.
[[nodiscard]] StoreResult<void> remove_run_leftover(AccountStore& store, std::string_view set,
                                                    std::string_view file);
// A stored run's bytes, as they came; Damaged when the file no longer reads as a run.
[[nodiscard]] StoreResult<std::string> read_run(AccountStore& store, std::string_view set,
                                                std::string_view stamp);
// Removes the run of that run time: true when its file was removed, false when there was none.
[[nodiscard]] StoreResult<bool> delete_run(AccountStore& store, std::string_view set,
                                           std::string_view run_time);
// archives/<set> under the account's folder; the name is taken as it comes.
[[nodiscard]] fs::path set_folder(const AccountStore& store, std::string_view set);
// The runs a set's folder holds as its description and the report count them: every entry
// whose name ends in ".json", whatever it is, but archive.json; 0 for a folder that cannot be
// listed.
[[nodiscard]] std::size_t count_run_files(const fs::path& set_folder);

// The chunks a run needs, as 64 lower-case hex digits each, in list order with repeats.
[[nodiscard]] StoreResult<std::vector<std::string>> reference_names(AccountStore& store,
                                                                    const SnapshotHeader& header);
// The same as raw names, in list order with repeats.
[[nodiscard]] StoreResult<std::vector<ChunkName>> reference_chunk_names(AccountStore& store,
                                                                        const SnapshotHeader& header);
// Adds the chunks a run needs, as raw names, to `names`.
[[nodiscard]] StoreResult<void> gather_reference_names(AccountStore& store, const SnapshotHeader& header,
                                                       ChunkNames& names);

// Whether a stored run names the chunk directly; false on any database error.
[[nodiscard]] bool is_referenced(AccountStore& store, std::string_view name);

}  // namespace ostrel
