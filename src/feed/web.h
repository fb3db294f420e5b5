#pragma once
// The one HTTP client of the release feed: a blocking GET through libcurl that streams the
// body to a sink. Redirects are followed (at most five), proxies come from the environment
// (http_proxy, https_proxy, no_proxy), and HTTPS trusts the platform's roots.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::feed {

// Certificates to trust in place of the platform's roots; the platform's when none.
struct WebTrust {
    std::optional<std::filesystem::path> ca_file;
};

struct GetLimits {
    std::chrono::seconds connect{30};
    // Less than `least_rate` bytes a second for this long ends the request; 0: no such limit.
    std::chrono::seconds silence{0};
    // The whole request; 0: no limit.
    std::chrono::seconds whole{0};
    long least_rate = 1;
};

// Takes each piece of the body; answers false to stop reading there (not a failure).
using BodySink = std::function<bool(std::string_view piece)>;

// GETs `address` with the user agent "ostrel-store". Answers the final status; the body of an
// answer of 400 or more is not read. The error is libcurl's description of what failed, or,
// when a limit stopped it, a sentence naming the limit.
[[nodiscard]] Worded<long> http_get(const std::string& address, const GetLimits& limits,
                                  const BodySink& sink, const WebTrust& trust = {});

// Whether an address is plain HTTP: what it serves proves nothing about where it came from.
[[nodiscard]] bool is_plain_http(std::string_view address);

}  // namespace ostrel::feed
