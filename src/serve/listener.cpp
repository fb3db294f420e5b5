#include "serve/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "accounts/penalty.h"
#include "base/log.h"
#include "base/refusal_log.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/readiness.h"
#include "serve/tasks.h"
#include "text/digits.h"
#include "text/quote.h"

namespace ostrel::serve {

namespace {

auto log() { return log_target("ostrel_store::serve"); }


std::string latency_text(std::chrono::nanoseconds d) {
    return fmt::format("{:.3f} ms", static_cast<double>(d.count()) / 1e6);
}

// The request and its answer at DEBUG in the HTTP stack's own target. Credentials are
// never written: only the method, the path without its query, the status and the time.
http::Layer request_trace() {
    // Looked up once: the logger registry is behind one mutex that every io thread would take.
    return [trace = log_target("http")](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
        const auto began = std::chrono::steady_clock::now();
        const std::string method = req.method;
        const std::string path(req.path());
        trace->debug("request method={} path={} version={}", text::escape_controls(method), text::escape_controls(path),
                     req.http_version == 20 ? "HTTP/2.0" : "HTTP/1.1");
        std::optional<http::Response> answer;
        std::string error;
        try {
            answer = co_await next(req);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "the handler failed";
        }
        const auto latency = std::chrono::steady_clock::now() - began;
        if (!answer) {
            request_trace_failure("Error: " + error, latency, false);
            co_return http::Response::text(500, "the store failed while answering");
        }
        trace->debug("response status={} latency={}", answer->status, latency_text(latency));
        // An answer whose refusal was logged where it was made is not logged twice.
        // A refusal made outside the router (the body budget's) is logged at the pace the
        // refusal log allows, by the address refused.
        if (answer->status >= 500 && !answer->logged) {
            if (answer->status == 507) {
                request_trace_failure(fmt::format("{} {}", answer->status, http::reason_phrase(answer->status)),
                                      latency, true);
            } else {
                refusal_log().write(log(), spdlog::level::err, fmt::format("{}", answer->status),
                                    accounts::SignInPenalties::address_key(req.peer),
                                    fmt::format("response failed classification=Status code: {} {} latency={}",
                                                answer->status, http::reason_phrase(answer->status),
                                                latency_text(latency)));
            }
        }
        co_return std::move(*answer);
    };
}

// The bytes of bodies other than packs held at once, store-wide, counted as they arrive. A
// sender holds at most its share: a connection (an HTTP/2 connection's streams together) and
// an address an eighth each, an account known by its credential a half. So one peer, however
// many connections or streams it opens, never takes the whole budget from everyone else, and
// what a peer only declares costs nothing until it is sent.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t total)
        : total_(total), share_(std::max<std::uint64_t>(total / 8, 1)), account_share_(std::max<std::uint64_t>(total / 2, 1)) {}

    // Whose bytes a body's are: its connection and address, or once its credential is known
    // the account alone.
    struct Sender {
        std::string connection;
        std::string address;
        std::string account;
    };
    enum class Taken { yes, over_share, full };

    [[nodiscard]] Taken take(const Sender& s, std::uint64_t n) {
        std::lock_guard lock(mutex_);
        if (n > total_ - used_) return Taken::full;
        if (!s.account.empty()) {
            auto& a = by_account_[s.account];
            if (n > account_share_ - a) return forget_if_empty(by_account_, s.account, Taken::over_share);
            a += n;
        } else {
            auto& c = by_connection_[s.connection];
            auto& d = by_address_[s.address];
            if (n > share_ - c || n > share_ - d) {
                (void)forget_if_empty(by_connection_, s.connection, Taken::over_share);
                return forget_if_empty(by_address_, s.address, Taken::over_share);
            }
            c += n;
            d += n;
        }
        used_ += n;
        return Taken::yes;
    }
    void give(const Sender& s, std::uint64_t n) {
        if (n == 0) return;
        std::lock_guard lock(mutex_);
        used_ -= n;
        if (!s.account.empty()) {
            by_account_[s.account] -= n;
            (void)forget_if_empty(by_account_, s.account, Taken::yes);
        } else {
            by_connection_[s.connection] -= n;
            by_address_[s.address] -= n;
            (void)forget_if_empty(by_connection_, s.connection, Taken::yes);
            (void)forget_if_empty(by_address_, s.address, Taken::yes);
        }
    }
    [[nodiscard]] std::uint64_t share() const { return share_; }
    [[nodiscard]] std::uint64_t account_share() const { return account_share_; }

private:
    static Taken forget_if_empty(std::unordered_map<std::string, std::uint64_t>& m, const std::string& k, Taken t) {
        if (auto it = m.find(k); it != m.end() && it->second == 0) m.erase(it);
        return t;
    }
    const std::uint64_t total_;
    const std::uint64_t share_;
    const std::uint64_t account_share_;
    std::mutex mutex_;  // "body budget lock": held for the counts only
    std::uint64_t used_ = 0;
    std::unordered_map<std::string, std::uint64_t> by_connection_, by_address_, by_account_;
};

// A large body, its parsed form and its answer are freed in whichever arenas made them, which
// keep the pages for good unless told: once such a request is answered (and a moment later its
// answer has gone out too), the free pages go back to the system, one trim waiting at a time.
class MemoryReturn {
public:
    // The bodies past which a request's memory is given back.
    static constexpr std::uint64_t kLarge = kMebibyte;

    void after_large_body() {
        http::Executor* ex = http::current_executor();
        if (!ex || waiting_->exchange(true)) return;
        ex->after(std::chrono::milliseconds(500), [ex, waiting = waiting_] {
            ex->post_blocking([waiting] {
                waiting->store(false);
                platform::give_back_free_memory();
            });
        });
    }

private:
    std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
};

// A body read through the budget: each piece is counted as it comes, before it is handed on,
// and a piece the sender's share or the store cannot hold ends the read. What it holds goes
// back when its request has been answered.
class CountedBody final : public http::BodySource, public std::enable_shared_from_this<CountedBody> {
public:
    CountedBody(std::shared_ptr<http::BodySource> inner, std::shared_ptr<BodyBudget> budget, BodyBudget::Sender sender,
                std::optional<std::uint64_t> declared)
        : inner_(std::move(inner)), budget_(std::move(budget)), sender_(std::move(sender)), declared_(declared) {}
    ~CountedBody() override { give_back(); }

    void read_all(std::uint64_t limit, std::function<void(http::BodyResult)> done) override {
        if (declared_ && *declared_ > limit) return too_large(limit, done);
        auto whole = std::make_shared<Whole>();
        whole->limit = limit;
        // Taken into one block of its declared length, not into doubling ones.
        if (declared_) whole->bytes.reserve(static_cast<std::size_t>(*declared_));
        whole->done = [self = shared_from_this(), limit, done = std::move(done)](http::BodyResult r) {
            if (!r && r.error() == http::BodyFailure::TooLarge) return self->too_large(limit, done);
            done(std::move(r));
        };
        pump(shared_from_this(), std::move(whole));
    }
    void read_some(std::uint64_t limit, std::function<void(http::BodyResult)> done) override {
        if (declared_ && *declared_ > limit) return too_large(limit, done);
        inner_->read_some(limit, [self = shared_from_this(), limit, done = std::move(done)](http::BodyResult r) {
            if (!r && r.error() == http::BodyFailure::TooLarge) return self->too_large(limit, done);
            if (r && !self->count(r->size())) r = tl::unexpected(http::BodyFailure::Broken);
            done(std::move(r));
        });
    }

    // The credential says whose body this is; only before any of it was counted.
    void owned_by(std::string_view account) {
        std::lock_guard lock(mutex_);
        if (held_ == 0) sender_.account = std::string(account);
    }
    // Why the read was ended, when the budget ended it.
    [[nodiscard]] std::optional<BodyBudget::Taken> refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // The limit the body was found longer than, when it was.
    [[nodiscard]] std::optional<std::uint64_t> too_large_at() const {
        std::lock_guard lock(mutex_);
        return too_large_at_;
    }
    void give_back() {
        std::lock_guard lock(mutex_);
        budget_->give(sender_, std::exchange(held_, 0));
        done_ = true;
    }
    // All it counted, given back or not.
    [[nodiscard]] std::uint64_t counted() const {
        std::lock_guard lock(mutex_);
        return counted_;
    }

private:
    struct Whole {
        std::uint64_t limit = 0;
        std::string bytes;
        std::function<void(http::BodyResult)> done;
    };

    void too_large(std::uint64_t limit, const std::function<void(http::BodyResult)>& done) {
        {
            std::lock_guard lock(mutex_);
            too_large_at_ = limit;
        }
        done(tl::unexpected(http::BodyFailure::TooLarge));
    }

    bool count(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        if (done_ || n == 0) return !done_;
        auto taken = budget_->take(sender_, n);
        if (taken != BodyBudget::Taken::yes) {
            refused_ = taken;
            return false;
        }
        held_ += n;
        counted_ += n;
        return true;
    }

    // Reads piece after piece into one text. A piece given at once loops here instead of
    // nesting a call per piece; one given later carries on from its own callback.
    static void pump(std::shared_ptr<CountedBody> self, std::shared_ptr<Whole> whole) {
        for (;;) {
            auto turn = std::make_shared<std::atomic<int>>(0);  // 1: answered within the call, 2: the call returned
            self->inner_->read_some(whole->limit, [self, whole, turn](http::BodyResult r) {
                if (!r) return whole->done(tl::unexpected(r.error()));
                if (r->empty()) return whole->done(std::move(whole->bytes));
                if (!self->count(r->size())) return whole->done(tl::unexpected(http::BodyFailure::Broken));
                whole->bytes += *r;
                if (turn->exchange(1) == 2) pump(self, whole);
            });
            if (turn->exchange(2) != 1) return;
        }
    }

    const std::shared_ptr<http::BodySource> inner_;
    const std::shared_ptr<BodyBudget> budget_;
    mutable std::mutex mutex_;  // "counted body lock"
    BodyBudget::Sender sender_;
    const std::optional<std::uint64_t> declared_;
    std::uint64_t held_ = 0;
    std::uint64_t counted_ = 0;
    bool done_ = false;
    std::optional<BodyBudget::Taken> refused_;
    std::optional<std::uint64_t> too_large_at_;
};

// A pack is the one body that may be as long as max_pack_mb; it is read only once its
// computer is known and an upload permit is taken.
bool is_pack_upload(const http::Request& req) { return req.method == "POST" && req.path() == "/v1/packs"; }

// The limit's own refusal, marked with the limit that refused it for the layer that words it.
http::Response too_large(std::string_view limit, std::uint64_t bytes) {
    auto r = http::Response::text(413, "length limit exceeded");
    r.headers.emplace_back(std::string(kBodyLimitMark), fmt::format("{} {}", limit, bytes));
    return r;
}

// Refuses a body longer than the limit of its route: at once when its declared length says
// so, else when the handler reads past it. A pack may be max_pack_mb long; any other body
// kRecordBodyLimit until the handler knows from the credential whose it is, then as long as
// max_pack_mb or its account's share of the budget allow. Every body but a pack's is counted
// against the budget as it arrives; one its sender's share or the store cannot take is told
// to come back.
http::Layer body_limit(std::uint64_t pack_limit, std::uint64_t bodies_in_flight) {
    auto budget = std::make_shared<BodyBudget>(bodies_in_flight);
    auto memory = std::make_shared<MemoryReturn>();
    return [pack_limit, budget, memory](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
        const bool pack = is_pack_upload(req);
        const std::uint64_t signed_in_limit = std::min(pack_limit, budget->account_share());
        const std::uint64_t unknown_limit = std::min({pack_limit, kRecordBodyLimit, budget->share()});
        const bool bearer = req.header("authorization").value_or("").starts_with("Bearer ");
        // Read as the size explainer reads it ("+N" too), so a declared size over the limit
        // is refused here, before any of the body is read.
        std::optional<std::uint64_t> size;
        if (auto length = req.header("content-length")) {
            auto declared = text::read_declared_length(*length);
            if (declared.beyond_64_bits || (declared.size && *declared.size > pack_limit))
                co_return too_large("max_pack_mb", pack_limit);
            size = declared.size;
            if (!pack && size && *size > unknown_limit) {
                // Only a computer's credential can make a longer record its own.
                if (!bearer)
                    co_return too_large(unknown_limit < kRecordBodyLimit ? "share" : "record", unknown_limit);
                if (*size > signed_in_limit)
                    co_return signed_in_limit < pack_limit ? too_large("share", signed_in_limit)
                                                           : too_large("max_pack_mb", pack_limit);
            }
        }
        if (pack || !req.body) {
            if (req.body_limit > pack_limit) req.body_limit = pack_limit;
            co_return co_await next(req);
        }
        if (req.body_limit > unknown_limit) req.body_limit = unknown_limit;
        BodyBudget::Sender sender{req.peer, accounts::SignInPenalties::address_key(req.peer), {}};
        auto counted = std::make_shared<CountedBody>(std::move(req.body), budget, std::move(sender), size);
        req.body = counted;
        req.body_owner_known = [&req, counted, signed_in_limit](std::string_view who) {
            counted->owned_by(who);
            req.body_limit = signed_in_limit;
        };
        auto answer = co_await next(req);
        counted->give_back();
        // A computer's record read before its credential was checked stops at the limit of a
        // sender not known yet: that is this limit's refusal, not the route's, and is said so.
        // Past the sender's own limit once the credential was checked, it is its account's share.
        if (auto at = counted->too_large_at(); at && *at < pack_limit && answer.status == 413 && bearer)
            co_return too_large(*at == unknown_limit && unknown_limit >= kRecordBodyLimit ? "record" : "share", *at);
        if (counted->counted() >= MemoryReturn::kLarge) memory->after_large_body();
        if (auto why = counted->refused()) {
            auto busy = http::Response::text(
                503, *why == BodyBudget::Taken::full
                         ? "this store is taking in as many requests as it holds at once; try again in a moment"
                         : "this store is taking in as much from this sender as it holds for one at once; try "
                           "again in a moment");
            busy.headers.emplace_back("retry-after", "5");
            co_return busy;
        }
        co_return answer;
    };
}

// After the grace no new connections. Over TLS what is still open after the drain limit is
// cut; over plain HTTP the open connections are let finish however long they take.
http::Task<void> graceful_stop_task(std::shared_ptr<http::Server> server, std::shared_ptr<StopSignal> signal,
                                    bool tls) {
    co_await shutdown_signal(signal);
    server->stop();
    if (!tls) co_return;
    co_await http::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kTlsDrainLimit));
    server->close_open();
}

}  // namespace

void request_trace_failure(std::string_view classification, std::chrono::nanoseconds latency,
                           bool insufficient_storage) {
    if (insufficient_storage) {
        log()->debug("response failed classification={} latency={}", classification, latency_text(latency));
    } else {
        log()->error("response failed classification={}{} latency={}",
                     classification.starts_with("Error: ") ? "" : "Status code: ", classification,
                     latency_text(latency));
    }
}

http::Handler client_layers(http::Handler router, std::uint64_t max_pack_mb,
                            std::optional<http::Layer> body_limit_answer, std::uint64_t bodies_in_flight) {
    http::Handler h = http::wrap(body_limit(max_pack_mb * kMebibyte, bodies_in_flight), std::move(router));
    if (body_limit_answer) h = http::wrap(std::move(*body_limit_answer), std::move(h));
    return http::wrap(request_trace(), std::move(h));
}

// The handler in force, swapped whole; a request keeps the one it began with.
struct Switch {
    std::mutex lock;  // "client port lock"
    std::shared_ptr<const http::Handler> current;
    std::shared_ptr<const http::Handler> get() {
        std::lock_guard held(lock);
        return current;
    }
    void set(http::Handler h) {
        auto next = std::make_shared<const http::Handler>(std::move(h));
        std::lock_guard held(lock);
        current.swap(next);
    }
};

struct ClientPort::Inner {
    std::shared_ptr<http::Server> server;
    std::shared_ptr<Switch> handler = std::make_shared<Switch>();
    bool tls = false;
    // Set while the port serves the store's own certificate: takes up a new one made for it.
    ServeState::CertificateTaker own_taker;
    std::mutex lock;  // "client port lock"
    std::optional<Result<void>> result;
    std::function<void(Result<void>)> waiter;

    void finish(Result<void> r) {
        std::function<void(Result<void>)> w;
        {
            std::lock_guard held(lock);
            if (waiter) w = std::move(waiter);
            else result = std::move(r);
        }
        if (w) w(std::move(r));
    }
    void on_end(std::function<void(Result<void>)> done) {
        std::optional<Result<void>> r;
        {
            std::lock_guard held(lock);
            if (result) r = std::move(result);
            else waiter = std::move(done);
        }
        if (r) done(std::move(*r));
    }
};

namespace {

http::Task<http::Response> switched(http::Request& req, std::shared_ptr<Switch> handler) {
    std::shared_ptr<const http::Handler> h = handler->get();
    co_return co_await (*h)(req);
}

http::Handler switched_handler(std::shared_ptr<Switch> handler) {
    return [handler](http::Request& req) { return switched(req, handler); };
}

http::Task<void> serve_port(std::shared_ptr<ClientPort::Inner> inner, http::Handler handler,
                            std::shared_ptr<http::TlsConfig> tls) {
    auto served = co_await inner->server->serve(std::move(handler), std::move(tls));
    inner->finish(std::move(served));
}

// Made outside the coroutine (see task.h on lambdas that capture by value).
http::Callback<Result<void>> ended_callback(std::shared_ptr<ClientPort::Inner> inner) {
    return http::Callback<Result<void>>(
        [inner](std::function<void(Result<void>)> done) { inner->on_end(std::move(done)); });
}

ServeState::CertificateTaker own_certificate_taker(const tls::TlsFiles& files, std::shared_ptr<http::TlsConfig> served) {
    return [files, served]() -> Result<std::string> {
        auto cert = platform::read_file(files.certificate);
        if (!cert) return fail(fmt::format("reading {}: {}", files.certificate.string(), cert.error().message()));
        auto key = platform::read_file(files.key);
        if (!key) return fail(fmt::format("reading {}: {}", files.key.string(), key.error().message()));
        auto built = http::TlsConfig::from_pem(*cert, *key);
        if (!built) {
            return tl::unexpected(Error(built.error()).context(
                fmt::format("reading the certificate {} and key {}", files.certificate.string(), files.key.string())));
        }
        // The fingerprint of the very text taken up, not of the file read again.
        std::optional<std::string> fingerprint;
        auto scanned = tls::scan_pem(*cert, [&](tls::PemBlock& b) {
            if (b.label != "CERTIFICATE") return false;
            fingerprint = tls::der_fingerprint(b.der);
            return true;
        });
        if (!scanned) return tl::unexpected(scanned.error());
        if (!fingerprint) return fail(fmt::format("{} holds no certificate", files.certificate.string()));
        served->swap_in(**built);
        log()->info("serving the new certificate from now on, fingerprint {}", *fingerprint);
        return *fingerprint;
    };
}

}  // namespace

http::Handler nothing_here() {
    return [](http::Request&) -> http::Task<http::Response> { co_return http::Response::text(404, "not found"); };
}

ClientPort::~ClientPort() = default;

void ClientPort::serve_with(http::Handler handler) { inner_->handler->set(std::move(handler)); }

void ClientPort::stop_in_order(http::Runtime& runtime, std::shared_ptr<StopSignal> signal) {
    spawn(runtime, graceful_stop_task(inner_->server, std::move(signal), inner_->tls));
}

void ClientPort::close_now() {
    inner_->server->stop();
    inner_->server->close_open();
}

ServeState::CertificateTaker ClientPort::certificate_taker() const { return inner_->own_taker; }

http::Task<Result<void>> ClientPort::ended() {
    auto wait = ended_callback(inner_);
    co_return co_await wait;
}

http::Task<Result<std::shared_ptr<ClientPort>>> ClientPort::open(
    http::Runtime& runtime, const config::ServeSettings& s,
    std::optional<tls::TlsFiles> tls_files, http::Handler first, std::optional<http::Layer> body_limit_answer,
    std::function<void(const std::string&)> bound_address) {
    auto inner = std::make_shared<Inner>();
    inner->handler->set(std::move(first));
    http::Handler handler = client_layers(switched_handler(inner->handler), s.max_pack_mb, std::move(body_limit_answer));

    auto bound = http::Server::bind(runtime, s.listen.text());
    if (!bound) co_return tl::unexpected(Error(bound.error()).context(fmt::format("listening on {}", s.listen.text())));
    inner->server = std::move(*bound);
    std::shared_ptr<http::Server> server = inner->server;
    const std::string local = server->local_address();
    if (bound_address) bound_address(local);
    stopping_flag.store(false, std::memory_order_relaxed);

    if (!tls_files) {
        log()->warn("listening on {} as plain HTTP, without TLS", local);
        platform::tell_ready(fmt::format("serving on {} as plain HTTP", local));
        spawn(runtime, serve_port(inner, std::move(handler), nullptr));
        co_return std::shared_ptr<ClientPort>(new ClientPort(inner));
    }

    const tls::TlsFiles files = *tls_files;
    auto pems = co_await http::blocking([&]() -> Result<std::pair<std::string, std::string>> {
        auto cert = platform::read_file(files.certificate);
        if (!cert) {
            return fail(fmt::format("failed to read from file `{}`: {}", files.certificate.string(),
                                    cert.error().message()));
        }
        auto key = platform::read_file(files.key);
        if (!key) return fail(fmt::format("failed to read from file `{}`: {}", files.key.string(), key.error().message()));
        return std::pair{std::move(*cert), std::move(*key)};
    });
    auto config = pems.and_then([](const auto& p) { return http::TlsConfig::from_pem(p.first, p.second); });
    if (!config) {
        co_return tl::unexpected(Error(config.error()).context(fmt::format(
            "reading the certificate {} and key {}", files.certificate.string(), files.key.string())));
    }
    auto fingerprint = tls::certificate_fingerprint(files.certificate);
    if (!fingerprint) co_return tl::unexpected(fingerprint.error());

    if (files.own) {
        log()->info("{} a certificate for this store at {}.  Nothing vouches for it, so a computer signing in is shown "
                    "its fingerprint and asked to confirm it.  It should read:",
                    files.made ? "made" : "using", files.certificate.string());
        log()->info("  {}", *fingerprint);
        // A new certificate made on the settings page is served from the moment it is made, so
        // the fingerprint the page and the letters give is the one a computer is shown.
        inner->own_taker = own_certificate_taker(files, *config);
    } else {
        log()->info("serving the certificate at {}, fingerprint {}", files.certificate.string(), *fingerprint);
        spawn(runtime, certificate_watch(files.certificate, files.key, *config));
    }

    inner->tls = true;
    log()->info("listening on {} with TLS", local);
    platform::tell_ready(fmt::format("serving on {} with TLS", local));
    spawn(runtime, serve_port(inner, std::move(handler), *config));
    co_return std::shared_ptr<ClientPort>(new ClientPort(inner));
}

http::Task<Result<void>> client_listener(http::Runtime& runtime, std::shared_ptr<ServeState> state,
                                         std::shared_ptr<StopSignal> signal, std::optional<tls::TlsFiles> tls_files,
                                         ClientApi* client_api,
                                         std::function<void(const std::string&)> bound_address,
                                         std::shared_ptr<ClientPort> port) {
    http::Handler router = client_api ? client_api->router(state) : nothing_here();
    if (port) {
        port->serve_with(std::move(router));
    } else {
        std::optional<http::Layer> explained;
        if (client_api) explained = client_api->body_limit_answer();
        auto opened = co_await ClientPort::open(runtime, state->settings, std::move(tls_files),
                                                std::move(router), std::move(explained), std::move(bound_address));
        if (!opened) co_return tl::unexpected(opened.error());
        port = std::move(*opened);
    }
    // A new certificate made on the settings page is served from the moment it is made, so
    // the fingerprint the page and the letters give is the one a computer is shown.
    if (auto taker = port->certificate_taker()) state->set_certificate_taker(std::move(taker));
    port->stop_in_order(runtime, signal);
    co_return co_await port->ended();
}

}  // namespace ostrel::serve
