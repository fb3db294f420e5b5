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

[[nodiscard]] http::Task<Result<void>> client_listener(http::Runtime& runtime, std::shared_ptr<ServeState> state,
                                                       std::shared_ptr<StopSignal> signal,
                                                       std::optional<tls::TlsFiles> tls_files, ClientApi* client_api,
                                                       std::function<void(const std::string&)> bound_address);

}  // namespace ostrel::serve
