#pragma once
// The client API's router and the layers around it.
//
// Outermost first, as the serve run assembles them: its request trace, body_limit_answer,
// its body limit of max_pack_mb MiB, then api_router's own server_header, stopping_answer and
// maintenance_answer, then the route match and the operation with its guard.
//
// Invariants:
// 1. Every answer made inside the router carries `server: ostrel-store/0.2.22`, its 404 and
//    405 included; body_limit_answer tells the body limit's own bare 413 apart by its absence.
// 2. serve::requests_in_flight is raised before the moving flag is read and lowered when the
//    request's work ends or is dropped, so a data move that sets the flag and then waits for
//    the count to reach 0 never overlaps a request it did not see.
// 3. /v1/ping (exactly, the query aside) passes every layer uncounted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "serve/http/http.h"

namespace ostrel::serve {
struct ServeState;
class ClientApi;
}

namespace ostrel::api {

using serve::ServeState;

// The client API as the serve run is handed it (its routes are api_router's).
[[nodiscard]] std::shared_ptr<serve::ClientApi> client_api_piece();

// The router of every /v1 route with its layers, holding the state for as long as it serves.
[[nodiscard]] http::Handler api_router(std::shared_ptr<ServeState> state);

// What store.listen answers while the serve run waits for a root it can open (away since
// `away_since`, seconds since 1970): /v1/ping as ever, and every other request the answer of a
// store that cannot reach its disk, with its retry-after, under the server header and the
// stopping answer.
[[nodiscard]] http::Handler away_router(std::uint64_t away_since, std::uint32_t newer_format = 0);

// The router's own layers, in the order they wrap it (outermost first).
[[nodiscard]] http::Task<http::Response> server_header(http::Request& req, const http::Handler& next);
[[nodiscard]] http::Task<http::Response> stopping_answer(http::Request& req, const http::Handler& next);
[[nodiscard]] http::Task<http::Response> maintenance_answer(http::Request& req, const http::Handler& next);

// Placed by the serve run outside its body limit: puts the store's own words in place of the
// limit's bare 413, and leaves every other answer as it is.
[[nodiscard]] http::Task<http::Response> body_limit_answer(http::Request& req, const http::Handler& next);

// The stopping flag: set when the stop grace begins, cleared once a serve run has bound its
// listener.
void set_stopping();
void clear_stopping();
[[nodiscard]] bool stopping();
// How long a stopping store keeps answering "come back in a minute": 10 seconds.
[[nodiscard]] std::chrono::milliseconds stop_grace();

}  // namespace ostrel::api
