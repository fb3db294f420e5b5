#pragma once
// The running store: the serve run that turns the settings in effect into a store that
// listens, its stop, its background tasks, the health probe and the folder probes.
//
// The modules above this one (the client API, the settings page, mail and letters, the
// feed and updates, moving the data) are reached only through ServeHooks, which main fills:
// an empty hook means that piece is not in this build, and the step that would call it
// does nothing (a task's turn says so at DEBUG).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "config/effective.h"
#include "records/retention.h"
#include "serve/http/http.h"
#include "serve/http/server.h"
#include "serve/http/task.h"
#include "serve/state.h"
#include "serve/stop.h"
#include "text/socket_addr.h"
#include "tls/tls.h"

namespace ostrel::serve {

namespace fs = std::filesystem;

// What a letters run answers when letters were due.
struct LettersOutcome {
    std::uint64_t sent = 0;
    std::uint64_t not_due = 0;
    std::uint64_t failed = 0;
};

// What signing in to the root's share answered.
struct ShareSignIn {
    enum class Kind { NothingToDo, SignedIn, Problem };
    Kind kind = Kind::NothingToDo;
    std::string text;  // SignedIn: the share; Problem: the problem
};

// The seams to the pieces above the running store. Every one may be empty.
struct ServeHooks {
    // The client API: api_router on the state, and the explanation of a bare 413.
    std::function<http::Handler(std::shared_ptr<ServeState>)> client_router;
    std::function<http::Layer()> body_limit_answer;

    // The settings page: its router (admin_router on the AdminState), the slot the state is
    // attached to, its stop requests (calls back once, with whether a restart was asked) and
    // the restart flag read at the end of the run.
    std::optional<http::Handler> settings_page;
    std::function<void(std::shared_ptr<ServeState>)> attach_state;
    std::function<void(std::function<void(bool restart)>)> watch_stop_asked;
    std::function<bool()> restart_asked;
    std::optional<fs::path> settings_file;  // as the AdminState holds it

    // Mail: whether a mail server is set up, the notification task, the wording, and
    // raising one notification (event, title, detail).
    std::function<bool()> mail_configured;
    std::function<void()> notify_task_start;
    std::function<Result<std::size_t>()> write_default_wording;
    std::function<fs::path()> wording_folder;
    std::function<void(std::string_view event, std::string title, std::string detail)> notify;
    std::function<std::uint64_t()> quiet_after_days;  // notifier_quiet_after_days; 3 when empty

    // The jobs of the tasks, each run as one blocking job.
    std::function<void(const ServeState&, const fs::path& root)> hourly_look;
    std::function<void(const ServeState&)> send_quiet_computer_letters;
    std::function<void(const ServeState&, std::uint64_t age)> look_at_updates_under_way;
    std::function<void(const ServeState&, std::uint64_t age)> look_at_turned_away;
    std::function<std::optional<LettersOutcome>(const ServeState&, const fs::path& root, std::uint64_t quiet_days)>
        letters_run;
    std::function<Result<void>(const ServeState&, const fs::path& root)> daily_figures;
    std::function<bool(const fs::path& root, std::uint64_t now)> feed_look_due;
    std::function<void(const ServeState&, const fs::path& root)> feed_look;
    std::function<bool(const fs::path& home)> update_staged;  // read_pending_update found one
    std::function<void(const ServeState&, const fs::path& root, const std::optional<fs::path>& settings_file,
                       text::TimeOfDay at)>
        staged_update;  // apply_update_job

    // Moving the data and network shares.
    std::function<bool()> move_under_way;  // current_move
    std::function<void(const fs::path& home, const fs::path& root)> finish_move_at_start;
    std::function<ShareSignIn(const fs::path& root)> sign_in_for_path;
    // The share of the root and the sentence of its recorded trouble, when it has one.
    std::function<std::optional<std::pair<std::string, std::string>>(const fs::path& root)> share_trouble;

    // The account description files (describe_account).
    std::function<void(const ServeState&, const std::string& folder)> describe_account;
};

// A stop asked by the serve run's caller: `begin(fire)` arranges for `fire` to be called
// once when the caller's own stop arrives.
struct StopSource {
    std::function<void(std::function<void()> fire)> begin;
};
// Ctrl-C or SIGTERM on the console, watched until the first one comes; a second one gets the
// system's default handling. Call before the runtime starts its threads: it keeps those
// signals from them.
[[nodiscard]] StopSource console_stop_source();

struct ServeInputs {
    http::Runtime& runtime;
    config::ServeSettings settings;
    // admin.listen when the settings page is served.
    std::optional<text::SocketAddr> settings_page_address;
    RetentionPolicy retention;
    StopSource stop_source;
    ServeHooks hooks;
    // Told the client listener's bound address once bound.
    std::function<void(const std::string&)> bound_address;
};

// Runs the store until it has stopped in order: true when it is to be started again.
[[nodiscard]] http::Task<Result<bool>> serve_run(ServeInputs inputs);

// The certificate the store serves: the pair named in the settings, else its own under
// <root>/tls, made when missing.
[[nodiscard]] Result<tls::TlsFiles> resolve_tls_files(const config::ServeSettings& settings);

// Folder probes.
// Makes the folder (and its parents), writes and removes ".probe" in it.
[[nodiscard]] tl::expected<void, std::error_code> probe_folder_writable(const fs::path& folder);

// What the root watch finds of the root. It is never made here: a root folder that went away
// stays away until it is back, and one without its format marker (a disk not mounted, its
// mount point left empty) is away too. A probe write refused for want of room is a full disk,
// which still serves reads.
enum class RootState { Reachable, Full, Away };
struct RootProbe {
    RootState state = RootState::Reachable;
    std::error_code error;  // why it is full or away
};
[[nodiscard]] RootProbe probe_root(const fs::path& root);

// Health.
// The store's health; never fails. Blocking: run it as a blocking job.
[[nodiscard]] HealthReport probe_health(const ServeState& state);
// "the volume has {} free[, under a tenth of it]", or none when there is room enough.
[[nodiscard]] std::optional<std::string> low_disk_text(std::uint64_t free, std::uint64_t total);

}  // namespace ostrel::serve
