// The router and its layers, driven in process: which route answers, the server header on
// every answer, the stopping and maintenance answers, the body refusals before the guards.
#include <gtest/gtest.h>

#include "api_fixture.h"

namespace ostrel::test {
namespace {

struct Case {
    std::string name;
    std::string method;
    std::string target;
    http::Headers headers;
    std::optional<std::string> body;
    int status;
    std::string want_body;
    http::Headers want_headers = {};
};

const http::Headers kJson = {{"content-type", "application/json"}};

http::Headers with(http::Headers h, std::pair<std::string, std::string> more) {
    h.push_back(std::move(more));
    return h;
}

void check(ApiWorld& w, const Case& c) {
    SCOPED_TRACE(c.name);
    auto r = w.call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.header("server").value_or(""), "ostrel-store/0.2.22");
    for (const auto& [k, v] : c.want_headers) EXPECT_EQ(r.header(k).value_or("(none)"), v) << k;
}

TEST(ApiRouter, RoutesAndRefusalsBeforeTheGuard) {
    ApiWorld w;
    const std::string no_cred = "no credential presented";
    const std::vector<Case> cases = {
        {"ping", "GET", "/v1/ping", {}, std::nullopt, 200, "ostrel-store",
         {{"content-type", "text/plain; charset=utf-8"}}},
        {"ping with a query", "GET", "/v1/ping?x=1", {}, std::nullopt, 200, "ostrel-store"},
        {"ping with a slash after is another path", "GET", "/v1/ping/", {}, std::nullopt, 404, ""},
        {"unknown path", "GET", "/v1/nothing", {}, std::nullopt, 404, ""},
        {"root", "GET", "/", {}, std::nullopt, 404, ""},
        {"known path, other method", "POST", "/v1/ping", {}, std::nullopt, 405, "", {{"allow", "GET,HEAD"}}},
        {"a path of two methods", "PUT", "/v1/account/key", {}, std::nullopt, 405, "", {{"allow", "GET,HEAD,POST"}}},
        {"a path with no GET", "GET", "/v1/packs", {}, std::nullopt, 405, "", {{"allow", "POST"}}},
        {"empty parameter", "GET", "/v1/chunks/", {}, std::nullopt, 404, ""},
        {"a literal wins over a parameter", "GET", "/v1/chunks/missing", {}, std::nullopt, 405, ""},
        {"computer route without credential", "GET", "/v1/whoami", {}, std::nullopt, 401, no_cred},
        {"parameter route without credential", "GET", "/v1/chunks/abc", {}, std::nullopt, 401, no_cred},
        {"provisioning without key", "GET", "/v1/provision/accounts", {}, std::nullopt, 401,
         "the provisioning API takes its key as a Bearer credential"},
        // Bodies are refused before the guard looks at the (missing) credential.
        {"no content type", "POST", "/v1/devices/self/mail", {}, R"({"mode":"off"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"text/json is not json", "POST", "/v1/enroll", {{"content-type", "text/json"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"empty body", "POST", "/v1/devices/self/mail", kJson, "", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"missing mode", "POST", "/v1/devices/self/mail", kJson, "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `mode` at line 1 column 2"},
        {"mode as number", "POST", "/v1/devices/self/mail", kJson, R"({"mode":5})", 400,
         "Failed to parse the request body as JSON: mode: expected value at line 1 column 9"},
        // A list of chunks is read once its computer is known: it may be long for one.
        {"a list of chunks waits for the guard", "POST", "/v1/chunks/missing", kJson, R"({"hashes":[3]})", 401,
         no_cred},
        {"hash path", "POST", "/v1/chunks/missing", with(w.computer(), {"content-type", "application/json; charset=utf-8"}),
         R"({"hashes":["a","b",3]})", 422,
         "Failed to deserialize the JSON body into the target type: hashes[2]: invalid type: integer `3`, expected "
         "a string at line 1 column 20"},
        {"problem+json is json; readable body then the guard", "POST", "/v1/enroll",
         {{"content-type", "application/problem+json"}}, "{} trailing", 401, no_cred},
        {"u32 range", "POST", "/v1/provision/accounts", kJson, R"({"name":"x","max_computers":4294967296})", 422,
         "Failed to deserialize the JSON body into the target type: max_computers: invalid value: integer "
         "`4294967296`, expected u32 at line 1 column 38"},
        {"a run is read once its computer is known", "POST", "/v1/sets/s1/snapshots", {}, "anything", 401, no_cred},
    };
    for (const auto& c : cases) check(w, c);
}

TEST(ApiRouter, StoppingLetsOnlyPingThrough) {
    ApiWorld w;
    api::set_stopping();
    const std::string said = "The store is stopping for a moment and will be back.  Come back in a minute.";
    const http::Headers h = {{"retry-after", "60"}, {"x-ostrel-stopping", "1"}};
    const std::vector<Case> cases = {
        {"ping", "GET", "/v1/ping", {}, std::nullopt, 200, "ostrel-store"},
        {"ping, other method", "POST", "/v1/ping?q", {}, std::nullopt, 405, ""},
        {"health", "GET", "/v1/health", {}, std::nullopt, 503, said, h},
        {"unknown path", "GET", "/v1/nothing", {}, std::nullopt, 503, said, h},
        {"ping slash", "GET", "/v1/ping/", {}, std::nullopt, 503, said, h},
    };
    for (const auto& c : cases) check(w, c);
    serve::moving_flag = true;
    check(w, {"stopping is the outer answer", "GET", "/v1/whoami", {}, std::nullopt, 503, said, h});
    serve::moving_flag = false;
    api::clear_stopping();
    check(w, {"cleared", "GET", "/v1/whoami", {}, std::nullopt, 401, "no credential presented"});
}

TEST(ApiRouter, MovingClosesAllButPingAndCountsNothingLeftOver) {
    ApiWorld w;
    serve::moving_flag = true;
    const std::string said =
        "The store is being moved to new storage and is closed for a moment.  Backups resume shortly; come back in "
        "a minute.";
    const http::Headers h = {{"retry-after", "60"}, {"x-ostrel-maintenance", "1"}};
    auto before = serve::requests_in_flight.load();
    check(w, {"ping", "GET", "/v1/ping", {}, std::nullopt, 200, "ostrel-store"});
    check(w, {"health", "GET", "/v1/health", {}, std::nullopt, 503, said, h});
    check(w, {"unknown", "GET", "/v1/x", {}, std::nullopt, 503, said, h});
    EXPECT_EQ(serve::requests_in_flight.load(), before);
    serve::moving_flag = false;
    check(w, {"open again", "GET", "/v1/nothing", {}, std::nullopt, 404, ""});
    EXPECT_EQ(serve::requests_in_flight.load(), before);
}

// The count covers the request while its operation runs, also while it waits for its body,
// and a request whose client goes away mid-body is counted out all the same.
TEST(ApiRouter, RequestsInFlightCoverTheOperation) {
    std::uint64_t seen = 0;
    http::Handler probe = [&](http::Request&) -> http::Task<http::Response> {
        seen = serve::requests_in_flight.load();
        co_return http::Response::empty(204);
    };
    auto before = serve::requests_in_flight.load();
    auto req = make_request("GET", "/v1/x");
    auto r = http::run_inline(api::maintenance_answer(req, probe));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(seen, before + 1);
    EXPECT_EQ(serve::requests_in_flight.load(), before);
    {
        struct LateBody : http::BodySource {
            std::function<void(http::BodyResult)> kept;
            void read_all(std::uint64_t, std::function<void(http::BodyResult)> done) override { kept = std::move(done); }
        };
        auto body = std::make_shared<LateBody>();
        auto req2 = make_request("POST", "/v1/x");
        req2.body = body;
        http::Handler reads = [](http::Request& q) -> http::Task<http::Response> {
            auto b = co_await q.read_body();
            co_return http::Response::empty(b ? 200 : 400);
        };
        std::optional<int> status;
        http::start(api::maintenance_answer(req2, reads),
                    [&](std::optional<http::Response> a, std::exception_ptr) { status = a->status; });
        EXPECT_EQ(serve::requests_in_flight.load(), before + 1);  // waiting for its body
        body->kept(tl::unexpected(http::BodyFailure::Broken));
        EXPECT_EQ(status, 400);
    }
    EXPECT_EQ(serve::requests_in_flight.load(), before);
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

// The serve run's body limit as the listener applies it: a declared length over the limit is
// refused with a bare 413; otherwise the request reads at most the limit.
http::Handler with_body_limit(http::Handler inner, std::uint64_t limit) {
    return [inner = std::move(inner), limit](http::Request& req) -> http::Task<http::Response> {
        if (auto cl = req.header("content-length")) {
            std::uint64_t n = 0;
            bool number = !cl->empty();
            for (char c : *cl) number = number && c >= '0' && c <= '9';
            if (number) n = std::stoull(std::string(*cl));
            if (number && n > limit) co_return http::Response::empty(413);
        }
        req.body_limit = limit;
        co_return co_await inner(req);
    };
}

TEST(ApiBodyLimit, ExplainsTheLimitsOwnRefusalOnly) {
    ApiWorld w;
    const std::uint64_t limit = 200ull * 1'048'576;
    auto handler = http::wrap(api::body_limit_answer, with_body_limit(w.router, limit));
    auto call = [&](http::Request req) { return http::run_inline(handler(req)); };
    const std::string words = " is larger than this store accepts at once; see max_pack_mb";
    {
        LogCatcher log;
        auto r = call(make_request("POST", "/v1/packs?x=1", {{"content-length", "209715201"}}));
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "what was sent (209715201 bytes)" + words);
        EXPECT_EQ(r.header("server").value_or(""), "ostrel-store/0.2.22");
        EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(log.count("[warning] a request to /v1/packs of 209715201 bytes was refused: larger than this store "
                            "accepts (max_pack_mb)"),
                  1u);
    }
    // Exactly the limit passes on to the route (here its guard).
    EXPECT_EQ(call(make_request("POST", "/v1/packs", {{"content-length", "209715200"}})).status, 401);

    // A bare 413 with no readable declared size.
    http::Handler bare = [](http::Request&) -> http::Task<http::Response> { co_return http::Response::empty(413); };
    auto explain = http::wrap(api::body_limit_answer, bare);
    struct Size {
        std::optional<std::string> header;
        std::string words;
    };
    for (const auto& c : std::vector<Size>{{std::nullopt, "more than the limit"},
                                           {"+5", "5 bytes"},
                                           {"-5", "more than the limit"},
                                           {" 5", "more than the limit"},
                                           {"5 ", "more than the limit"},
                                           {"+", "more than the limit"},
                                           {"99999999999999999999", "more than the limit"}}) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        LogCatcher log;
        http::Headers h;
        if (c.header) h.emplace_back("content-length", *c.header);
        auto req = make_request("PUT", "/anywhere", h);
        auto r = http::run_inline(explain(req));
        EXPECT_EQ(r.body, "what was sent (" + c.words + ")" + words);
        EXPECT_EQ(log.count("[warning] a request to /anywhere of " + c.words + " was refused"), 1u);
    }

    // An operation's own 413 (a body found too long while it is read) keeps its words.
    {
        LogCatcher log;
        auto small = http::wrap(api::body_limit_answer, with_body_limit(w.router, 8));
        auto req = make_request("POST", "/v1/enroll", {{"content-type", "application/json"}}, R"({"label":"laptop"})");
        auto r = http::run_inline(small(req));
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(r.header("server").value_or(""), "ostrel-store/0.2.22");
        EXPECT_EQ(log.count("[warning]"), 0u);
    }
    // Other answers pass untouched, whatever their headers.
    http::Handler teapot = [](http::Request&) -> http::Task<http::Response> { co_return http::Response::empty(418); };
    auto req = make_request("GET", "/x", {{"content-length", "1"}});
    EXPECT_EQ(http::run_inline(http::wrap(api::body_limit_answer, teapot)(req)).status, 418);
}

}  // namespace
}  // namespace ostrel::test
