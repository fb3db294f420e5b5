// The layers the client listener puts around the client router: the body limit of
// max_pack_mb, the explanation hook of a bare 413, and the request trace's failure lines.

#include <gtest/gtest.h>

#include <stdexcept>

#include "serve/listener.h"
#include "serve_fixture.h"

namespace ostrel::serve {
namespace {

struct Seen {
    int calls = 0;
    std::uint64_t body_limit = 0;
};

// status 0: the handler throws; `logged`: the answer's record was written where it was made.
http::Handler router(Seen& seen, int status, bool logged = false) {
    return [&seen, status, logged](http::Request& req) -> http::Task<http::Response> {
        ++seen.calls;
        seen.body_limit = req.body_limit;
        if (status == 0) throw std::runtime_error("the handler broke");
        auto answer = http::Response::text(status, "from the router");
        answer.logged = logged;
        co_return answer;
    };
}

http::Response send(const http::Handler& h, std::optional<std::string> length) {
    http::Request req;
    req.method = "POST";
    req.target = "/v1/packs";
    if (length) req.headers.emplace_back("content-length", *length);
    return http::run_inline(h(req));
}

TEST(ClientLayers, TheBodyLimitIsMaxPackMbMebibytes) {
    constexpr std::uint64_t kLimit = 2 * 1'048'576;
    struct Case {
        std::optional<std::string> length;
        int status;
        bool reaches_router;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 200, true},
        {std::to_string(kLimit), 200, true},
        {std::to_string(kLimit + 1), 413, false},
        {"99999999999999999999999", 413, false},  // more than any count
        // A leading "+" is read as the explainer reads it: the size it names is refused at once.
        {std::to_string(kLimit + 1).insert(0, 1, '+'), 413, false},
        {std::to_string(kLimit).insert(0, 1, '+'), 200, true},
        {"-1", 200, true},
        {"1 0", 200, true},
    };
    for (const auto& c : cases) {
        Seen seen;
        http::Handler h = client_layers(router(seen, 200), 2, std::nullopt);
        http::Response r = send(h, c.length);
        EXPECT_EQ(r.status, c.status) << c.length.value_or("none");
        EXPECT_EQ(seen.calls, c.reaches_router ? 1 : 0);
        if (c.reaches_router) {
            EXPECT_EQ(seen.body_limit, kLimit);
        }
    }
}

TEST(ClientLayers, ABare413GoesThroughTheExplanation) {
    Seen seen;
    int explained = 0;
    auto explanation = [&explained] {
        return http::Layer([&explained](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
            http::Response r = co_await next(req);
            if (r.status == 413) {
                ++explained;
                r.body = "explained";
            }
            co_return r;
        });
    };
    http::Handler h = client_layers(router(seen, 200), 1, explanation());
    EXPECT_EQ(send(h, "2000000").body, "explained");
    EXPECT_EQ(send(h, "10").body, "from the router");
    EXPECT_EQ(explained, 1);
}

TEST(ClientLayers, TheTraceLogsFailuresOnly) {
    struct Case {
        int status;  // 0: the handler throws
        std::string line_start;  // empty: nothing at INFO or above
        std::string debug_start;
        bool logged = false;
    };
    const std::vector<Case> cases = {
        {200, "", ""},
        {404, "", ""},
        {507, "", "debug response failed classification=507 Insufficient Storage latency="},
        {503, "error response failed classification=Status code: 503 Service Unavailable latency=", ""},
        {0, "error response failed classification=Error: the handler broke latency=", ""},
        {503, "", "", true},  // its one record is the refusal's own
    };
    for (const auto& c : cases) {
        test::LogCatcher log("ostrel_store::serve");
        Seen seen;
        http::Response r = send(client_layers(router(seen, c.status, c.logged), 1, std::nullopt), std::nullopt);
        EXPECT_EQ(r.status, c.status == 0 ? 500 : c.status);
        auto lines = log.take();
        std::string want = c.line_start.empty() ? c.debug_start : c.line_start;
        if (want.empty()) {
            EXPECT_TRUE(lines.empty()) << c.status << ": " << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.status;
            EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
            EXPECT_TRUE(lines[0].ends_with(" ms")) << lines[0];
        }
    }
}

}  // namespace
}  // namespace ostrel::serve
