#include "serve/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/files.h"
#include "serve/tasks.h"
#include "text/digits.h"
#include "text/quote.h"

namespace ostrel::serve {

namespace {

auto log() { return log_target("serve"); }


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

http::Handler nothing_here() {
    return [](http::Request&) -> http::Task<http::Response> { co_return http::Response::text(404, "not found"); };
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

namespace {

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

http::Task<Result<void>> client_listener(http::Runtime& runtime, std::shared_ptr<ServeState> state,
                                         std::shared_ptr<StopSignal> signal, std::optional<tls::TlsFiles> tls_files,
                                         ClientApi* client_api,
                                         std::function<void(const std::string&)> bound_address) {
    const config::ServeSettings& s = state->settings;
    http::Handler router = client_api ? client_api->router(state) : nothing_here();
    std::optional<http::Layer> explained;
    if (client_api) explained = client_api->body_limit_answer();
    http::Handler handler = client_layers(std::move(router), s.max_pack_mb, std::move(explained));

    auto bound = http::Server::bind(runtime, s.listen.text());
    if (!bound) co_return tl::unexpected(Error(bound.error()).context(fmt::format("listening on {}", s.listen.text())));
    std::shared_ptr<http::Server> server = std::move(*bound);
    const std::string local = server->local_address();
    if (bound_address) bound_address(local);
    stopping_flag.store(false, std::memory_order_relaxed);

    if (!tls_files) {
        log()->warn("listening on {} as plain HTTP, without TLS", local);
        spawn(runtime, graceful_stop_task(server, signal, false));
        co_return co_await server->serve(std::move(handler), nullptr);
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
        state->set_certificate_taker(own_certificate_taker(files, *config));
    } else {
        log()->info("serving the certificate at {}, fingerprint {}", files.certificate.string(), *fingerprint);
        spawn(runtime, certificate_watch(files.certificate, files.key, *config));
    }

    spawn(runtime, graceful_stop_task(server, signal, true));

    log()->info("listening on {} with TLS", local);
    co_return co_await server->serve(std::move(handler), *config);
}

}  // namespace ostrel::serve
