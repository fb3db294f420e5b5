#pragma once
// What the two protocol targets share: the handlers they serve (two that read every body
// within a limit, whole or in pieces, one that never reads a body) and the properties of
// every request a handler sees.

#include <memory>
#include <string>

#include "fuzz.h"
#include "serve/http/http.h"
#include "serve/http/memory.h"

namespace ostrel::fuzz {

// The body limit the reading handlers ask for.
inline constexpr std::uint64_t kBodyLimit = 4096;

inline std::shared_ptr<const http::Handler> reading_handler() {
    return std::make_shared<const http::Handler>([](http::Request& req) -> http::Task<http::Response> {
        req.body_limit = kBodyLimit;
        auto body = co_await req.read_body();
        if (!body) co_return http::Response::text(body.error() == http::BodyFailure::TooLarge ? 413 : 400, "body");
        FUZZ_CHECK(body->size() <= kBodyLimit, "a body read is never over its limit");
        co_return http::Response::text(200, "read " + std::to_string(body->size()));
    });
}

// Reads the body piece by piece, as a pack upload does.
inline std::shared_ptr<const http::Handler> piecewise_handler() {
    return std::make_shared<const http::Handler>([](http::Request& req) -> http::Task<http::Response> {
        req.body_limit = kBodyLimit;
        std::uint64_t total = 0;
        for (;;) {
            auto piece = co_await req.read_body_piece();
            if (!piece) co_return http::Response::text(piece.error() == http::BodyFailure::TooLarge ? 413 : 400, "body");
            if (piece->empty()) break;
            total += piece->size();
            FUZZ_CHECK(total <= kBodyLimit, "a body read in pieces is never over its limit");
        }
        co_return http::Response::text(200, "read " + std::to_string(total));
    });
}

inline std::shared_ptr<const http::Handler> unread_handler() {
    return std::make_shared<const http::Handler>([](http::Request& req) -> http::Task<http::Response> {
        co_return http::Response::text(200, req.method + " " + std::string(req.path()));
    });
}

// Serves the input's bytes after its first, which chooses the handler (its lowest bit, and its
// highest for a body read whole or in pieces) and the size of the pieces the server reads
// them in.
inline http::MemoryExchange serve_input(http::MemoryProtocol protocol, const std::uint8_t* data, std::size_t size) {
    Pieces in(data, size);
    const std::uint8_t how = in.byte();
    auto handler = !(how & 1) ? unread_handler() : (how & 0x80) ? piecewise_handler() : reading_handler();
    const std::size_t read_size = std::size_t{1} << ((how >> 1) % 16);
    auto out = http::serve_memory(protocol, in.rest(), read_size, handler, std::chrono::seconds(20));
    FUZZ_CHECK(out.ended, "the connection ends once the client's bytes have ended");
    return out;
}

}  // namespace ostrel::fuzz
