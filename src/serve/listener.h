#pragma once
// The client listener: the client API router in the store's layers, bound on store.listen,
// served over plain HTTP or TLS until the orderly stop has finished.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serve/serve.h"

namespace ostrel::serve {

// The layers around the client router, outermost first: the request trace, the explanation
// of a bare 413 (when given), the body limit of max_pack_mb.
[[nodiscard]] http::Handler client_layers(http::Handler router, std::uint64_t max_pack_mb,
                                          std::optional<http::Layer> body_limit_answer);

// The request trace's failure line for an answer of 500 or more, or an error while answering.
void request_trace_failure(std::string_view classification, std::chrono::nanoseconds latency, bool insufficient_storage);

[[nodiscard]] http::Task<Result<void>> client_listener(http::Runtime& runtime, std::shared_ptr<ServeState> state,
                                                       std::shared_ptr<StopSignal> signal,
                                                       std::optional<tls::TlsFiles> tls_files, ClientApi* client_api,
                                                       std::function<void(const std::string&)> bound_address);

}  // namespace ostrel::serve
