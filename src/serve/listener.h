#pragma once
// The client listener: the client API router in the store's layers, bound on store.listen,
// served over plain HTTP or TLS until the orderly stop has finished.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serve/serve.h"

namespace ostrel::serve {

inline constexpr std::uint64_t kMebibyte = 1'048'576;
// The most a request body other than a pack may be. The longest records a computer sends are
// a restore request and a report on one, whose sealed texts may be 524288 bytes each, and a
// list of chunk hashes it asks about (about 67 bytes a hash): 1 MiB holds either with room to
// spare. Runs name their reference lists by chunk, so a run record stays a few KiB.
inline constexpr std::uint64_t kRecordBodyLimit = kMebibyte;
// How many bytes of such bodies may be in flight at once, store-wide, counted as they arrive;
// a connection and an address may hold an eighth of it each, an account known by its
// credential a half.
inline constexpr std::uint64_t kBodiesInFlight = 64 * kMebibyte;
// The header on the body limit's own 413 that names the limit which refused it and its bytes
// ("max_pack_mb 268435456", "record 1048576", "share 8388608"), for the layer that words it.
inline constexpr std::string_view kBodyLimitMark = "x-ostrel-body-limit";

// The layers around the client router, outermost first: the request trace, the explanation
// of a bare 413 (when given), the body limit (max_pack_mb for a pack, kRecordBodyLimit for
// any other body) with its budget of bodies in flight.
[[nodiscard]] http::Handler client_layers(http::Handler router, std::uint64_t max_pack_mb,
                                          std::optional<http::Layer> body_limit_answer,
                                          std::uint64_t bodies_in_flight = kBodiesInFlight);

// The request trace's failure line for an answer of 500 or more, or an error while answering.
void request_trace_failure(std::string_view classification, std::chrono::nanoseconds latency, bool insufficient_storage);

// Every path not found: the client router of a build without the client API.
[[nodiscard]] http::Handler nothing_here();

// The computers' port: store.listen bound once and served by one handler, which is the away
// answer while the run waits for its root and the client API once the store serves. What is
// open keeps the handler it began with.
class ClientPort {
public:
    // Binds store.listen, reads the certificate (with TLS), logs what a computer is to confirm
    // and starts serving `first`. Errors as the client listener's, under their contexts.
    [[nodiscard]] static http::Task<Result<std::shared_ptr<ClientPort>>> open(
        http::Runtime& runtime, const config::ServeSettings& settings,
        std::optional<tls::TlsFiles> tls_files, http::Handler first, std::optional<http::Layer> body_limit_answer,
        std::function<void(const std::string&)> bound_address);
    ~ClientPort();
    ClientPort(const ClientPort&) = delete;
    ClientPort& operator=(const ClientPort&) = delete;

    // New requests go to `handler` from now on.
    void serve_with(http::Handler handler);
    // From the stop on, the orderly stop: the grace, then no new connections, then (TLS) what
    // is still open after the drain limit is cut. Once, when the client API serves.
    void stop_in_order(http::Runtime& runtime, std::shared_ptr<StopSignal> signal);
    // Stops taking connections and cuts what is open: a stop while the root is waited for,
    // when every answer was the away answer anyway.
    void close_now();
    // Completes when serving has ended, with how it ended.
    [[nodiscard]] http::Task<Result<void>> ended();
    // While the port serves the store's own certificate: what takes up a new one made for it.
    [[nodiscard]] ServeState::CertificateTaker certificate_taker() const;

    struct Inner;

private:
    explicit ClientPort(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// The client listener: the port (opened here when the run has none yet) serving the client
// API until the orderly stop has finished.
[[nodiscard]] http::Task<Result<void>> client_listener(http::Runtime& runtime, std::shared_ptr<ServeState> state,
                                                       std::shared_ptr<StopSignal> signal,
                                                       std::optional<tls::TlsFiles> tls_files, ClientApi* client_api,
                                                       std::function<void(const std::string&)> bound_address,
                                                       std::shared_ptr<ClientPort> port = nullptr);

}  // namespace ostrel::serve
