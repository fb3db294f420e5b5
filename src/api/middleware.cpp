// The router's own layers and the explainer of a body refused for its size.
#include <atomic>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/error.h"
#include "api/router.h"
#include "accounts/penalty.h"
#include "base/log.h"
#include "base/refusal_log.h"
#include "base/version.h"
#include "serve/listener.h"
#include "serve/state.h"
#include "text/digits.h"
#include "text/quote.h"

namespace ostrel::api {

namespace {

// The product word, a slash and the store's version: "ostrel-store/0.2.22".
const std::string kServer = "ostrel-store/" + std::string(kStoreVersion);

bool is_ping(const http::Request& req) { return req.path() == "/v1/ping"; }

// Counts one request in flight for as long as it lives, so that a request whose work is
// dropped (the client went away, the server stopped) is counted out all the same.
class InFlight {
public:
    InFlight() { serve::requests_in_flight.fetch_add(1, std::memory_order_seq_cst); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { serve::requests_in_flight.fetch_sub(1, std::memory_order_seq_cst); }
};

std::optional<std::uint64_t> declared_length(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return text::read_declared_length(*v).size;
}

}  // namespace

void set_stopping() { serve::stopping_flag.store(true, std::memory_order_relaxed); }
void clear_stopping() { serve::stopping_flag.store(false, std::memory_order_relaxed); }
bool stopping() { return serve::is_stopping(); }
std::chrono::milliseconds stop_grace() { return std::chrono::milliseconds(serve::kStopGraceMillis); }

http::Task<http::Response> server_header(http::Request& req, const http::Handler& next) {
    auto answer = co_await next(req);
    http::set_header(answer.headers, "server", kServer);
    if (auto refusal = std::exchange(answer.refusal, std::nullopt))
        refusal_log().write(log_target("ostrel_store::api"), static_cast<spdlog::level::level_enum>(refusal->level), refusal->kind,
                            accounts::SignInPenalties::address_key(req.peer), refusal->line);
    co_return answer;
}

http::Task<http::Response> stopping_answer(http::Request& req, const http::Handler& next) {
    if (!stopping() || is_ping(req)) co_return co_await next(req);
    auto answer = http::Response::text(
        503, "The store is stopping for a moment and will be back.  Come back in a minute.");
    answer.headers.emplace_back("retry-after", "60");
    answer.headers.emplace_back("x-ostrel-stopping", "1");
    co_return answer;
}

http::Task<http::Response> maintenance_answer(http::Request& req, const http::Handler& next) {
    if (is_ping(req)) co_return co_await next(req);
    // Counted before the flag is read: the move sets the flag first and then waits for the
    // count, so either it waits for this request or this request sees the flag.
    InFlight counted;
    if (serve::moving_flag.load(std::memory_order_seq_cst)) {
        auto answer = http::Response::text(503,
                                           "The store is being moved to new storage and is closed for a moment.  "
                                           "Backups resume shortly; come back in a minute.");
        answer.headers.emplace_back("retry-after", "60");
        answer.headers.emplace_back("x-ostrel-maintenance", "1");
        co_return answer;
    }
    co_return co_await next(req);
}

http::Task<http::Response> body_limit_answer(http::Request& req, const http::Handler& next) {
    auto declared = declared_length(req.header("content-length"));
    std::string path(req.path());
    auto answer = co_await next(req);
    if (answer.status != 413 || answer.header("server")) co_return answer;
    std::string size = declared ? fmt::format("{} bytes", *declared) : std::string("more than the limit");
    // The limit's refusal names the limit that refused it: max_pack_mb, the record limit of a
    // sender not known yet, or one sender's share of the bodies in flight.
    std::string_view mark = answer.header(serve::kBodyLimitMark).value_or("max_pack_mb");
    std::string_view limit = mark.substr(0, mark.find(' '));
    std::string_view bytes = mark.find(' ') == std::string_view::npos ? "" : mark.substr(mark.find(' ') + 1);
    std::string log_words, words;
    if (limit == "record") {
        log_words = fmt::format("larger than the {} bytes taken before the sender is known", bytes);
        words = fmt::format("what was sent ({}) is larger than the {} bytes this store takes before it knows who sends "
                            "it; a signed-in computer may send more",
                            size, bytes);
    } else if (limit == "share") {
        log_words = fmt::format("larger than one sender's share of {} bytes", bytes);
        words = fmt::format("what was sent ({}) is larger than the {} bytes this store holds at once for one sender",
                            size, bytes);
    } else {
        log_words = "larger than this store accepts (max_pack_mb)";
        words = fmt::format("what was sent ({}) is larger than this store accepts at once; see max_pack_mb", size);
    }
    log_target("ostrel_store::api")->warn("a request to {} of {} was refused: {}", text::escape_controls(path), size, log_words);
    auto replaced = api_error_response(ApiError::of(413, std::move(words)));
    http::set_header(replaced.headers, "server", kServer);
    co_return replaced;
}

}  // namespace ostrel::api
