#pragma once
// The background tasks of the running store. Each is a coroutine started once by the serve
// run and never awaited: it waits, skips its turn while the data is moved (most of them),
// and hands its disk and database work to the blocking pool, awaiting it before it waits
// again, so no task ever has two turns at once.

#include <filesystem>
#include <memory>
#include <optional>

#include "serve/http/server.h"
#include "serve/http/task.h"
#include "serve/serve.h"
#include "serve/state.h"

namespace ostrel::serve {

using Hooks = std::shared_ptr<const ServeHooks>;
using State = std::shared_ptr<ServeState>;

// Starts a task on the calling thread and lets it run on by itself.
void spawn(http::Task<void> task);

// Whether the root can be reached: probed, and probed again after signing in to its share.
[[nodiscard]] RootProbe root_probe_job(const fs::path& root, const ServeHooks& hooks);

// What the root watch does with one turn's answer: a loss or a return is logged and raised once.
void root_change(ServeState& state, const fs::path& root, const ServeHooks& hooks, bool reachable);
// The same for its disk filling up and having room again; the operator is told "full", not
// "cannot be reached", and reads go on meanwhile.
void disk_full_change(ServeState& state, const fs::path& root, const ServeHooks& hooks, bool full);

[[nodiscard]] http::Task<void> root_watch(State state, fs::path root, Hooks hooks);
[[nodiscard]] http::Task<void> hourly_chores_task(State state, fs::path root, Hooks hooks);
[[nodiscard]] http::Task<void> feed_task(State state, fs::path root, Hooks hooks);
[[nodiscard]] http::Task<void> apply_pending_task(State state, fs::path root, std::optional<fs::path> settings_file,
                                                  text::TimeOfDay at, Hooks hooks);
[[nodiscard]] http::Task<void> letters_task(State state, fs::path root, std::uint64_t quiet_days, Hooks hooks);
[[nodiscard]] http::Task<void> restores_task(State state);
[[nodiscard]] http::Task<void> daily_figures_task(State state, fs::path root, Hooks hooks);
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
