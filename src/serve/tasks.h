#pragma once
// The background tasks of the running store. Each is a coroutine started once by the serve
// run and never awaited: it waits, skips its turn while the data is moved (most of them),
// and hands its disk and database work to the blocking pool, awaiting it before it waits
// again, so no task ever has two turns at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serve/http/server.h"
#include "serve/http/task.h"
#include "serve/root_hold.h"
#include "serve/serve.h"
#include "serve/state.h"

namespace ostrel::serve {

using State = std::shared_ptr<ServeState>;

// Starts a task on the calling thread and lets it run on by itself, for as long as the runtime
// at most.
void spawn(http::Runtime& runtime, http::Task<void> task);

// The periodic task of a piece: every `period` (the first turn one period after the start),
// unless its turn is skipped for a data move, `turn` runs as one blocking job. A turn that throws ends
// only that turn; the turn logs its own troubles.
[[nodiscard]] http::Task<void> periodic(std::chrono::seconds period, std::function<void()> turn,
                                        SkipsTurn skips = SkipsTurn::while_moving);

// Whether the root can be reached: probed, and probed again after signing in to its share
// when there is one.
[[nodiscard]] RootProbe root_probe_job(const fs::path& root, RootShare* share);

// What the root watch does with one turn's answer: a loss or a return is logged and raised once.
// `held_elsewhere`, when set, says why a root that can be reached is not served: another store
// holds it.
void root_change(ServeState& state, const fs::path& root, RootShare* share, bool reachable,
                 const std::string& held_elsewhere = {});
// Whether this store still holds its root as it is now (RootHold::keep), and what follows: a
// root swapped under it between two turns is locked again and every handle to it opened afresh.
// Another store holding it is said once for each holder (`told` keeps the last one said).
[[nodiscard]] RootHold::Keeping keep_root(ServeState& state, const fs::path& root, RootHold& hold,
                                          std::string& told);
// The same for its disk filling up and having room again; the operator is told "full", not
// "cannot be reached", and reads go on meanwhile.
void disk_full_change(ServeState& state, const fs::path& root, bool full);

// The hold on the root is the serve run's: the watch keeps it only while the run lasts.
[[nodiscard]] http::Task<void> root_watch(State state, fs::path root, std::shared_ptr<RootShare> share,
                                          std::weak_ptr<RootHold> hold);
[[nodiscard]] http::Task<void> restores_task(State state);
[[nodiscard]] http::Task<void> accounts_file_watch(State state, fs::path file);
// Picks up a renewed certificate named in the settings while serving.
[[nodiscard]] http::Task<void> certificate_watch(fs::path cert, fs::path key, std::shared_ptr<http::TlsConfig> tls);

// One look of the certificate watch: the stamps it holds are replaced only after the new
// configuration is in force.
using CertStamps = std::optional<std::pair<config::FileStamp, config::FileStamp>>;
void certificate_look(const fs::path& cert, const fs::path& key, http::TlsConfig& tls, CertStamps& held);

// One look of the accounts file watch.
void accounts_look(accounts::Accounts& accounts, const fs::path& file);

}  // namespace ostrel::serve
