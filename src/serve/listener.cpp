#include "serve/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/files.h"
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
        if (answer->status >= 500 && !answer->logged) {
            request_trace_failure(
                fmt::format("{} {}", answer->status, http::reason_phrase(answer->status)), latency,
                answer->status == 507);
        }
        co_return std::move(*answer);
    };
}

// The bytes of bodies taken in before anyone is known to have sent them, store-wide.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t total) : total_(total) {}
    [[nodiscard]] bool take(std::uint64_t n) {
        auto used = used_.load();
        do {
            if (n > total_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give(std::uint64_t n) { used_.fetch_sub(n); }

private:
    const std::uint64_t total_;
    std::atomic<std::uint64_t> used_{0};
};

// What a request holds of the budget, given back when its answer is made.
class Held {
public:
    Held(BodyBudget& budget, std::uint64_t n) : budget_(budget), n_(n) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { budget_.give(n_); }

private:
    BodyBudget& budget_;
    std::uint64_t n_;
};

// A pack is the one body that may be as long as max_pack_mb; it is read only once its
// computer is known and an upload permit is taken.
bool is_pack_upload(const http::Request& req) { return req.method == "POST" && req.path() == "/v1/packs"; }

// Refuses a body longer than the limit of its route: at once when its declared length says
// so, else when the handler reads past it. Every body but a pack's counts against the budget
// while its request is answered; a request it cannot take is told to come back.
http::Layer body_limit(std::uint64_t pack_limit, std::uint64_t bodies_in_flight) {
    auto budget = std::make_shared<BodyBudget>(bodies_in_flight);
    return [pack_limit, budget](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
        const bool pack = is_pack_upload(req);
        const std::uint64_t limit = pack ? pack_limit : std::min(pack_limit, kRecordBodyLimit);
        // Read as the size explainer reads it ("+N" too), so a declared size over the limit
        // is refused here, before any of the body is read.
        std::optional<std::uint64_t> size;
        if (auto length = req.header("content-length")) {
            auto declared = text::read_declared_length(*length);
            if (declared.beyond_64_bits || (declared.size && *declared.size > limit)) {
                co_return http::Response::text(413, "length limit exceeded");
            }
            size = declared.size;
        }
        if (req.body_limit > limit) req.body_limit = limit;
        const std::uint64_t share = pack || !req.body ? 0 : size.value_or(limit);
        if (!budget->take(share)) {
            auto busy = http::Response::text(503, "this store is taking in as many requests as it holds at once; "
                                                  "try again in a moment");
            busy.headers.emplace_back("retry-after", "5");
            co_return busy;
        }
        Held held(*budget, share);
        co_return co_await next(req);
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
    port->stop_in_order(runtime, signal);
    co_return co_await port->ended();
}

}  // namespace ostrel::serve
