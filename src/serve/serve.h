#pragma once
// The running store: the serve run that turns the settings in effect into a store that
// listens, its stop, its background tasks, the health probe and the folder probes.
//
// How the pieces above plug in. The serve run knows the pieces above it (the client API, the
// settings page, mail and letters, the chores; later the service, the updates and the move)
// only through the small interfaces below, and includes none of their headers. Each piece
// implements its interface in its own module; main makes the pieces of this build and hands
// them to serve_run in ServeInputs. The serve run asks the pieces it was given for what they
// bring: the client API for the routes of store.listen, the settings page for its own, every
// piece for its start-of-service work and its background tasks. A piece not in the build is
// not handed in, and nothing stands in for it. A new piece implements Piece (plus an
// interface of its own only when the serve run must reach it for more than that) and is
// handed in by main. Notifications are raised through notify::notify, like everywhere else.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// What signing in to the root's share answered.
struct ShareSignIn {
    enum class Kind { NothingToDo, SignedIn, Problem };
    Kind kind = Kind::NothingToDo;
    std::string text;  // SignedIn: the share; Problem: the problem
};

// A piece above the running store, as the serve run sees every one of them.
class Piece {
public:
    virtual ~Piece() = default;
    // The shared state is built; called before any task or client can reach it.
    virtual void attach(const std::shared_ptr<ServeState>& state);
    // The start of service, once, after every piece was attached, in the order the pieces
    // were handed in.
    virtual void begin_service(const ServeState& state);
    // The piece's background tasks, each started once the store serves and never awaited
    // (see serve/tasks.h for the turn every periodic one takes).
    [[nodiscard]] virtual std::vector<http::Task<void>> tasks(const std::shared_ptr<ServeState>& state);
    // The run waits for a root it can open, for the reason given (a sentence without its full
    // stop); called at each attempt that fails, before any state is built.
    virtual void waiting_for_root(const std::string& why);
};

// The client API: the routes of store.listen.
class ClientApi : public Piece {
public:
    [[nodiscard]] virtual http::Handler router(std::shared_ptr<ServeState> state) = 0;
    // The layer that explains the body limit's bare 413.
    [[nodiscard]] virtual http::Layer body_limit_answer() = 0;
    // What store.listen answers while the run waits for its root, away since `away_since`
    // (seconds since 1970): the answer of a store that cannot reach its disk.
    [[nodiscard]] virtual http::Handler away_router(std::uint64_t away_since, std::uint32_t newer_format) = 0;
};

// The settings page: its routes, served on loopback at its address from before the root is
// open, and its requests to stop.
class SettingsPage : public Piece {
public:
    [[nodiscard]] virtual text::SocketAddr address() const = 0;
    [[nodiscard]] virtual http::Handler router() = 0;
    // Calls `asked` once, from any thread, when the page asks the store to stop, with whether
    // it is to be started again and, then, who asked ("the settings page", "the move of the
    // data ...").
    virtual void watch_stop_asked(std::function<void(bool restart, std::string by)> asked) = 0;
    // Whether the page asked for a restart; read at the end of the run.
    [[nodiscard]] virtual bool restart_asked() const = 0;
};

// The network share the root lies on: signing in to it, and the trouble recorded with it.
class RootShare {
public:
    virtual ~RootShare() = default;
    [[nodiscard]] virtual ShareSignIn sign_in(const fs::path& root) = 0;
    // The share and the sentence of its recorded trouble, when it has one.
    [[nodiscard]] virtual std::optional<std::pair<std::string, std::string>> trouble(const fs::path& root) = 0;
};

// The pieces of this build, as main hands them to the serve run.
struct Pieces {
    std::shared_ptr<ClientApi> client_api;        // without it every path of store.listen is 404
    std::shared_ptr<SettingsPage> settings_page;  // served when given
    std::shared_ptr<RootShare> root_share;        // signed in to when given
    // Mail and letters, the chores and the like, in the order of their start-of-service work.
    std::vector<std::shared_ptr<Piece>> others;

    // Every piece in the order they are attached and begin service: the settings page, the
    // others, the client API.
    [[nodiscard]] std::vector<Piece*> all() const;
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
    RetentionPolicy retention;
    StopSource stop_source;
    Pieces pieces;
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
// mount point left empty) or with one that does not read as a format this store knows is away
// too. A probe write refused for want of room is a full disk,
// which still serves reads.
enum class RootState { Reachable, Full, Away };
struct RootProbe {
    RootState state = RootState::Reachable;
    std::error_code error;  // why it is full or away
    std::string why;        // the same in words; a marker that does not read says what it holds
    std::uint32_t newer_format = 0;  // the format a marker names that is newer than this program's
};
[[nodiscard]] RootProbe probe_root(const fs::path& root);

// Health.
// The store's health; never fails. Blocking: run it as a blocking job.
[[nodiscard]] HealthReport probe_health(const ServeState& state);
// "the volume has {} free[, under a tenth of it]", or none when there is room enough.
[[nodiscard]] std::optional<std::string> low_disk_text(std::uint64_t free, std::uint64_t total);

}  // namespace ostrel::serve
