#pragma once
// The client API's one refusal value and the one place it becomes an answer. Store errors
// become refusals by one fixed table. Clients act on the status and the x-ostrel-* headers;
// the message is a sentence for a person.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serve/http/http.h"
#include "store/error.h"

namespace ostrel::api {

struct ApiError {
    int status = 500;
    std::string message;
    std::optional<std::uint64_t> retry_after;   // retry-after
    std::optional<std::string> missing_chunk;   // x-ostrel-missing-chunk: a chunk hash
    std::optional<std::string_view> gone;       // x-ostrel-gone: "replaced" or "revoked"
    std::optional<std::string_view> support;    // x-ostrel-support: "required", "lapsed", "group"
    std::optional<std::string_view> needs;      // x-ostrel-needs: the oldest client served

    [[nodiscard]] static ApiError of(int status, std::string message) {
        ApiError e;
        e.status = status;
        e.message = std::move(message);
        return e;
    }
    ApiError&& with_retry_after(std::uint64_t seconds) && {
        retry_after = seconds;
        return std::move(*this);
    }
};

// Logs the refusal (ERROR for 500-599 but 507, else DEBUG) and makes its answer: the message
// as plain text, then the headers that are set in a fixed order.
[[nodiscard]] http::Response api_error_response(const ApiError& e);

// The refusal a store error stands for. The disk and the database failing for want of the
// disk become 503 with retry-after 30 and a WARN; a full disk is told as full; damage is 410.
[[nodiscard]] ApiError store_error_status(StoreError e);

// The refusal of a write while the root's disk is full: 503 with retry-after, saying so.
[[nodiscard]] ApiError disk_full_error();

// A blocking job that ended without its outcome (it threw): 500 with its text.
[[nodiscard]] ApiError job_failure(std::string_view what);

// Refusals raised by reading or editing the accounts file, by their text.
[[nodiscard]] ApiError accounts_edit_status(std::string text);

}  // namespace ostrel::api
