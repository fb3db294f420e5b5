// The serve run: the steps from the settings in effect to a store that listens, in their
// fixed order, and its end.
//
// Invariants:
// 1. The stop signal exists before anything is started; a stop asked before the client
//    listener serves ends a root wait at once, or else turns into the orderly stop.
// 2. While the run waits for its root the client listener is bound as soon as an attempt has
//    failed, when its certificate can be had without the root, and answers every request
//    but /v1/ping that the store cannot reach its disk; the client API takes its place once
//    the state is built. With the own certificate on the root that is away it is not bound.
// 3. The ServeState is built once, after the root and the registry are open, and handed to
//    every piece before any task or client can reach it.

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "notify/notify.h"
#include "platform/files.h"
#include "platform/readiness.h"
#include "platform/process.h"
#include "platform/share.h"
#include "serve/listener.h"
#include "serve/root_hold.h"
#include "serve/serve.h"
#include "serve/tasks.h"
#include "store/error.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::serve {

namespace {

// The root is tried again after this pause.
constexpr std::chrono::seconds kRootRetry{30};
// A root still away is told of at every multiple of this many seconds waited.
constexpr std::uint64_t kRootWaitReport = 600;

auto log() { return log_target("ostrel_store::serve"); }

struct OpenedRoot {
    ChunkStore chunk_store;
    std::unique_ptr<Registry> registry;
};

// Why an attempt at the root failed, and whether it found the registry damaged.
struct NotOpened {
    std::string why;
    bool registry_damaged = false;
    std::uint32_t newer_format = 0;  // the root holds a store of this newer format
};

// One attempt at the root: open the root (which refuses a root this store made that has lost
// its store, before writing anything into it), probe it, open the registry. A full disk is
// opened: what it holds is still served. Nothing of a failed attempt is kept, so the attempt
// that succeeds opens the root afresh, whatever was mounted over it meanwhile.
tl::expected<OpenedRoot, NotOpened> open_root_once(const fs::path& root, bool on_share, const MadeRoots& record) {
    auto store = open_root(root, on_share, record);
    if (!store) {
        const bool newer = store.error().kind() == StoreError::Kind::NewerFormat;
        return tl::unexpected(NotOpened{store.error().message(), false, newer ? store.error().found() : 0});
    }
    if (auto probed = probe_root(root); probed.state == RootState::Away)
        return tl::unexpected(NotOpened{probed.why, false, probed.newer_format});
    auto registry = open_registry(root, on_share);
    if (!registry) {
        return tl::unexpected(
            NotOpened{registry.error().message(), registry.error().kind() == StoreError::Kind::Damaged});
    }
    return OpenedRoot{std::move(*store), std::move(*registry)};
}

// The certificate computers can be served while the root is waited for, without making one:
// the named pair, or the store's own when it can be read where the root is. None with plain
// HTTP; `usable` false when the own certificate is on the root that cannot be had.
struct WaitingTls {
    bool usable = true;
    std::optional<tls::TlsFiles> files;
};
WaitingTls waiting_tls(const config::ServeSettings& s, const std::optional<tls::TlsFiles>& named) {
    if (s.plain_http) return {};
    if (named) return {true, named};
    auto paths = tls::own_certificate_paths(s.root);
    if (!platform::read_file(paths.certificate) || !platform::read_file(paths.key)) return {false, std::nullopt};
    return {true, tls::TlsFiles{paths.certificate, paths.key, true, false}};
}

void start_up_report(const config::ServeSettings& s, const accounts::Accounts& accounts) {
    if (s.name) log()->info("this store is called {}", *s.name);
    log()->info("store at {} with {} credential(s), {} concurrent writers, {} packs arriving at once ({} MB of "
                "memory at most)",
                s.root.string(), accounts.credential_count(), s.writers, s.uploads, 2 * s.uploads * s.max_pack_mb);
    for (const auto& a : accounts.all_accounts()) {
        if (a.name != a.folder) log()->info("account {} is filed under {}", a.name, a.folder);
    }
    if (s.hosted) {
        log()->info("hosted: this store is run as a service, and every account is expected to have a plan");
        for (const auto& a : accounts.accounts_without_plan()) {
            log()->warn("{} has no plan - no quota and no end - which on a hosted store is an account nobody pays for",
                        a.name);
        }
        if (!s.provisioning_key_sha256) {
            log()->warn("no provisioning key is set, so no website can make or change accounts here: \"ostrel-store "
                        "config provisioning-key\" makes one");
        }
    }
    if (s.provisioning_key_sha256) log()->info("the provisioning API is served, under /v1/provision");
    if (s.writers_per_account > 0 || s.packs_per_minute > 0) {
        log()->info("one account may hold {} of the {} writers and land {} packs a minute",
                    s.writers_per_account == 0 ? std::string("all") : std::to_string(s.writers_per_account),
                    s.writers,
                    s.packs_per_minute == 0 ? std::string("any number of") : std::to_string(s.packs_per_minute));
    }
}

// Callbacks are made outside the coroutines: g++ 12 can lose the copy a lambda captured by
// value inside a coroutine body, and with it a reference count.
std::function<void()> raiser_of(std::shared_ptr<StopSignal> signal) {
    return [signal] { signal->raise(); };
}

// settings_page_control_watch: one stop request of the settings page raises the signal.
std::function<void(bool, std::string)> settings_page_control_watch(std::shared_ptr<StopSignal> signal) {
    return [signal](bool restart, const std::string& by) {
        if (restart) {
            log()->info("{} asked for the store to be started again", by.empty() ? "the settings page" : by);
        } else {
            log()->info("the settings page asked the store to stop");
        }
        signal->raise();
    };
}

http::Task<void> stop_at_once(std::shared_ptr<http::Server> server, std::shared_ptr<StopSignal> signal) {
    co_await wait_for_stop(signal);
    server->stop();
}

// Serves the settings page until the stop, then lets what is in flight finish.
http::Task<void> settings_page_server(http::Runtime& runtime, std::shared_ptr<http::Server> server,
                                      http::Handler router, std::shared_ptr<StopSignal> signal) {
    spawn(runtime, stop_at_once(server, signal));
    auto served = co_await server->serve(std::move(router), nullptr);
    if (!served) log()->error("the settings page stopped: {}", served.error().message());
}

}  // namespace

void Piece::attach(const std::shared_ptr<ServeState>&) {}
void Piece::waiting_for_root(const std::string&) {}
void Piece::begin_service(const ServeState&) {}
std::vector<http::Task<void>> Piece::tasks(const std::shared_ptr<ServeState>&) { return {}; }

std::vector<Piece*> Pieces::all() const {
    std::vector<Piece*> out;
    if (settings_page) out.push_back(settings_page.get());
    for (const auto& p : others) out.push_back(p.get());
    if (client_api) out.push_back(client_api.get());
    return out;
}

Result<tls::TlsFiles> resolve_tls_files(const config::ServeSettings& s) {
    if (!s.cert || !s.key) {
        auto names = tls::certificate_names(s.listen, s.address);
        return tls::make_own_certificate(s.root, names);
    }
    const fs::path tls_folder = s.root / "tls";
    for (const auto& [what, path] : {std::pair{"certificate", *s.cert}, std::pair{"key", *s.key}}) {
        if (!platform::is_file(path).value_or(false)) {
            return fail(fmt::format("the {} {} is not there.  Name one that is, or leave tls cert and key out of the "
                                    "settings and the store makes its own certificate under {}.",
                                    what, path.string(), tls_folder.string()));
        }
    }
    return tls::TlsFiles{*s.cert, *s.key, false, false};
}

http::Task<Result<bool>> serve_run(ServeInputs in) {
    const config::ServeSettings& s = in.settings;
    const Pieces pieces = std::move(in.pieces);
    // The start-up reads files, takes the root's lock and opens databases: on the blocking pool,
    // as is what follows each pause below.
    co_await http::leave_io_thread();

    // 1, 2. The crypto provider; settings that contradict each other.
    tls::install_crypto_provider();
    if (auto checked = config::check_tls_settings(s); !checked) co_return tl::unexpected(checked.error());

    // 3. The stop signal, raised by the caller's stop.
    auto signal = std::make_shared<StopSignal>();
    if (in.stop_source.begin) in.stop_source.begin(raiser_of(signal));

    // 4. The settings page, on loopback only.
    const std::shared_ptr<SettingsPage> settings_page = pieces.settings_page;
    if (settings_page) {
        const text::SocketAddr address = settings_page->address();
        if (!address.is_loopback()) {
            co_return fail(fmt::format("the settings page is served on loopback only, not {}", address.text()));
        }
        auto bound = with_context(http::Server::bind(in.runtime, address.text()),
                                  fmt::format("listening for the settings page on {}", address.text()));
        if (!bound) co_return tl::unexpected(bound.error());
        std::shared_ptr<http::Server> server = std::move(*bound);
        log()->info("settings page on http://{}", server->local_address());
        settings_page->watch_stop_asked(settings_page_control_watch(signal));
        spawn(in.runtime, settings_page_server(in.runtime, server, settings_page->router(), signal));
    }
    auto restart_flag = [&] { return settings_page && settings_page->restart_asked(); };

    // 5. A named certificate is checked before the root is waited for.
    std::optional<tls::TlsFiles> tls_files;
    if (s.cert && s.key && !s.plain_http) {
        auto named = resolve_tls_files(s);
        if (!named) co_return tl::unexpected(named.error());
        tls_files = std::move(*named);
    }

    // 6. The accounts file.
    auto loaded = accounts::load_accounts(s.accounts);
    if (!loaded) co_return tl::unexpected(loaded.error());
    std::shared_ptr<accounts::Accounts> accounts = std::move(*loaded);

    // 7. Whether the root lies on a network share, once for the run.
    const bool on_share = platform::is_on_network_share(s.root.string());
    if (on_share) {
        log()->info("the root {} is on a network share.  The store keeps its databases there with a rollback journal "
                    "rather than a write-ahead log, as SQLite asks for on a share, and if the share is away for a "
                    "while it waits for it, telling every computer to come back meanwhile.",
                    s.root.string());
    }

    const MadeRoots record = config::made_roots(s);
    if (record_on_root_disk(s.root, record)) {
        log()->warn("the record of the roots this store made, {}, is on the same disk as the root {}: were that disk "
                    "not mounted, the record would go with it, and the bare mount point could pass for a place to "
                    "make a new, empty store.  Keep the settings file, or the state folder, off that disk.",
                    (record.folder / "made-roots.json").string(), s.root.string());
    }

    // 8. Waiting for the root. From the first attempt that fails the computers' port is up,
    // answering that the store is away, so that what the log says of the computers is so.
    std::optional<OpenedRoot> opened;
    std::shared_ptr<ClientPort> port;
    bool registry_told = false;
    std::string last_why;
    for (std::uint64_t waited = 0;; waited += kRootRetry.count()) {
        std::string note;
        if (pieces.root_share) {
            ShareSignIn signed_in = pieces.root_share->sign_in(s.root);
            if (signed_in.kind == ShareSignIn::Kind::SignedIn) log()->info("signed in to {}", signed_in.text);
            if (signed_in.kind == ShareSignIn::Kind::Problem) note = "; " + signed_in.text;
        }
        auto attempt = open_root_once(s.root, on_share, record);
        if (attempt) {
            if (waited > 0) {
                log()->info("the root {} can be reached again, after {}; starting", s.root.string(),
                            time_words::duration_words(waited));
            }
            opened = std::move(*attempt);
            break;
        }
        const std::string& error = attempt.error().why;
        if (attempt.error().registry_damaged && !registry_told) {
            // Said once a run; the registry is never made again in its place.
            registry_told = true;
            log()->error("{}", error);
            notify::notify(notify::NotifyEvent::root_missing, s.root.string(),
                           fmt::format("{}.  The store does not serve until it reads: every computer is told to "
                                       "come back meanwhile, and nothing is made in its place.  Put back a copy of "
                                       "it that reads, and the store opens it by itself.",
                                       error));
        }
        if (error != last_why) {
            last_why = error;
            for (Piece* p : pieces.all()) p->waiting_for_root(error + note);
        }
        if (waited == 0) {
            WaitingTls wait_tls = waiting_tls(s, tls_files);
            if (wait_tls.usable) {
                const std::uint64_t since = static_cast<std::uint64_t>(std::max<std::int64_t>(0, SystemClock::instance().seconds_since_1970()));
                http::Handler away = pieces.client_api ? pieces.client_api->away_router(since, attempt.error().newer_format)
                                                          : nothing_here();
                std::optional<http::Layer> explained;
                if (pieces.client_api) explained = pieces.client_api->body_limit_answer();
                auto up = co_await ClientPort::open(in.runtime, s, wait_tls.files, std::move(away),
                                                    std::move(explained), in.bound_address);
                if (!up) co_return tl::unexpected(up.error());
                port = std::move(*up);
                co_await http::leave_io_thread();
                log()->warn("the root {} cannot be reached ({}{}).  Waiting for it rather than giving up; computers "
                            "are told the store is away meanwhile, and try again on their own.",
                            s.root.string(), error, note);
            } else {
                log()->warn("the root {} cannot be reached ({}{}).  Waiting for it rather than giving up; the store's "
                            "own certificate is kept there, so computers cannot connect until it is back, and try "
                            "again on their own.",
                            s.root.string(), error, note);
            }
            // Up as far as it can be: the service runs, waiting, rather than failing its start.
            platform::tell_ready(fmt::format("waiting for the root {}", s.root.string()));
        } else if (waited % kRootWaitReport == 0) {
            log()->info("still waiting for the root {}, {} so far ({}{})", s.root.string(),
                        time_words::duration_words(waited), error, note);
        }
        if (co_await sleep_or_stop(signal, std::chrono::duration_cast<std::chrono::milliseconds>(kRootRetry))) {
            log()->info("asked to stop while waiting for the root");
            if (port) {
                port->close_now();
                (void)co_await port->ended();
            }
            co_return restart_flag();
        }
        co_await http::leave_io_thread();
    }

    // The root is this run's alone from here to its end; the root watch keeps it so.
    auto root_hold = RootHold::take(s.root);
    if (!root_hold) co_return tl::unexpected(root_hold.error());

    // 9. The store's own certificate.
    if (!s.plain_http && !tls_files) {
        auto own = resolve_tls_files(s);
        if (!own) co_return tl::unexpected(own.error());
        tls_files = std::move(*own);
    }

    // 10. The start-up report.
    start_up_report(s, *accounts);

    // 11. The shared state.
    std::optional<fs::path> served_certificate;
    if (tls_files) served_certificate = tls_files->certificate;
    auto state = std::make_shared<ServeState>(s, std::move(opened->chunk_store), std::move(opened->registry), accounts,
                                              new_activity(s.writers), served_certificate, in.retention, on_share);
    const std::vector<Piece*> every_piece = pieces.all();
    for (Piece* p : every_piece) p->attach(state);

    // 12. The start of service: each piece's own, then the store's tasks and every piece's.
    spawn(in.runtime, root_watch(state, s.root, pieces.root_share, *root_hold));
    for (Piece* p : every_piece) p->begin_service(*state);
    notify::notify(notify::NotifyEvent::store_started, s.listen.text(),
                   fmt::format("The store started, serving on {} with its root at {}.", s.listen.text(),
                               s.root.string()));
    spawn(in.runtime, restores_task(state));
    spawn(in.runtime, accounts_file_watch(state, s.accounts));
    for (Piece* p : every_piece)
        for (auto& task : p->tasks(state)) spawn(in.runtime, std::move(task));

    // 13. The client listener, until the orderly stop has finished.
    auto served = co_await client_listener(in.runtime, state, signal, tls_files, pieces.client_api.get(),
                                           in.bound_address, port);
    if (!served) co_return tl::unexpected(served.error());
    co_await http::leave_io_thread();

    // 14. The end. The background tasks still hold the state, so its databases are settled
    // here: a clean stop leaves each .db whole on its own, and a -wal only after a crash.
    state->chunk_store.settle_open_accounts();
    state->registry->settle();
    const bool restart = restart_flag();
    log()->info(restart ? "stopped, to be started again" : "stopped");
    co_return restart;
}

}  // namespace ostrel::serve
