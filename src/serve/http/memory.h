#pragma once
// One connection served over memory, with no socket: the client's bytes go in (read in
// pieces of a chosen size), then the client's end closes; what the server wrote comes back.
// The fuzz targets of the two protocols drive the listeners' own connections through it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "serve/http/http.h"

namespace ostrel::http {

enum class MemoryProtocol { http1, http2 };

struct MemoryExchange {
    std::string answer;  // every byte the server wrote
    bool ended = false;  // the connection closed within the deadline
};

// Runs on the calling thread until the connection ends or `deadline` of work has passed;
// handlers and their blocking jobs run on the same thread.
[[nodiscard]] MemoryExchange serve_memory(MemoryProtocol protocol, std::string_view client,
                                          std::size_t read_size, std::shared_ptr<const Handler> handler,
                                          std::chrono::milliseconds deadline);

}  // namespace ostrel::http
