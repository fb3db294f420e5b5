// The listener as real clients and the HTTP RFCs expect it: answers given while the client
// still uploads reach libcurl, HTTP/2's header limit and idle limit, HTTP/1.0 keep-alive, and
// requests whose credential or target could be read two ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "http_listener.h"
#include "serve/http/memory.h"
#include "support/h2_raw.h"

namespace ostrel::http {
namespace {

// /refuse answers 401 without reading the body; /limit reads it within a mebibyte (413 past
// it); anything else answers its method and path, and the size of a POST's body.
Task<Response> early(Request& req) {
    if (req.path() == "/refuse") co_return Response::text(401, "no credential presented");
    if (req.path() == "/limit") {
        req.body_limit = 1 << 20;
        auto body = co_await req.read_body();
        if (!body) co_return Response::text(body.error() == BodyFailure::TooLarge ? 413 : 400, "too large");
        co_return Response::text(200, "read");
    }
    std::string out = req.method + " " + std::string(req.path());
    if (req.method == "POST") {
        auto body = co_await req.read_body();
        out += " body=" + (body ? std::to_string(body->size()) : std::string("refused"));
    }
    co_return Response::text(200, out);
}

TEST(HttpConformance, LibcurlSeesTheAnswerGivenWhileItStillUploads) {
    Pair pair;
    Listener l(early, pair.config());
    Listener plain(early);
    const std::string upload(32 << 20, 'u');
    struct Protocol {
        const char* name;
        long version;
        bool tls;
    };
    const Protocol protocols[] = {
        {"HTTP/2", CURL_HTTP_VERSION_2TLS, true},
        {"HTTP/1.1 over TLS", CURL_HTTP_VERSION_1_1, true},
        {"HTTP/1.1", CURL_HTTP_VERSION_1_1, false},
    };
    for (const auto& p : protocols) {
        const Listener& at = p.tls ? l : plain;
        // libcurl 7.88 lost such answers every time over HTTP/2 when the reset came with them.
        for (int round = 0; round < 3; ++round) {
            for (auto [path, status] : {std::pair{"/refuse", 401L}, std::pair{"/limit", 413L}}) {
                SCOPED_TRACE(std::string(p.name) + " " + path + " round " + std::to_string(round));
                Client c;
                auto r = c.request(at.url(path, p.tls), {.method = "POST", .body = upload, .version = p.version});
                EXPECT_EQ(r.status, status) << r.error;
                EXPECT_EQ(r.error, "");
                // The connection, or a new one, serves the next request.
                auto next = c.request(at.url("/next", p.tls), {.version = p.version});
                EXPECT_EQ(next.status, 200) << next.error;
            }
        }
    }
}

// The reset of a stream answered early comes a while after its answer, never with it, and
// ends the stream without an error; a peer that sends on meanwhile is taken in, and bounded.
TEST(HttpConformance, AnHttp2EarlyAnswerIsResetOnlyAWhileAfterItWent) {
    Pair pair;
    Listener l(early, pair.config());
    // A client that sends nothing more: the stream lingers its longest, then is reset.
    test::RawH2 quiet(l.port(), 1 << 20);
    ASSERT_TRUE(quiet.ok());
    quiet.post("/refuse", 32 << 20);
    ASSERT_TRUE(wait_until([&] { return !quiet.pump(5ms) || quiet.answers == 1; }));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !quiet.pump(5ms) || quiet.ended == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 500ms);
    EXPECT_EQ(quiet.statuses, std::vector<int>{401});
    EXPECT_EQ(quiet.cancelled, 0);  // reset with NO_ERROR

    // A client that sends as fast as it may: far more than the 64 KB window of an unread body
    // comes in, about a mebibyte, and the stream is still reset within about a second.
    test::RawH2 eager(l.port(), 1 << 20);
    ASSERT_TRUE(eager.ok());
    eager.post("/refuse", 32 << 20);
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t queued = 0;
    while (eager.ended == 0 && std::chrono::steady_clock::now() - began < 10s) {
        if (queued < eager.body_sent + (256 << 10)) {
            eager.drip(std::string(64 << 10, 'e'));
            queued += 64 << 10;
        }
        if (!eager.pump(2ms)) break;
    }
    EXPECT_EQ(eager.ended, 1);
    EXPECT_EQ(eager.statuses, std::vector<int>{401});
    EXPECT_EQ(eager.cancelled, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_GT(eager.body_sent, 768u << 10);
    EXPECT_LE(eager.body_sent, 1536u << 10);
    // The connection goes on.
    eager.get("/after");
    EXPECT_TRUE(wait_until([&] { return !eager.pump(5ms) || eager.answers == 2; }));
    EXPECT_EQ(eager.statuses, (std::vector<int>{401, 200}));
}

TEST(HttpConformance, AnHttp2HeaderListOverTheLimitIsAnswered431AndTheConnectionGoesOn) {
    Pair pair;
    Listener l(early, pair.config());
    test::RawH2 c(l.port(), 1 << 20);
    ASSERT_TRUE(c.ok());
    c.get("/big", {{"x-big", std::string(20 * 1024, 'b')}});
    c.get("/many", {{"x-1", std::string(9000, 'a')}, {"x-2", std::string(9000, 'b')}});
    c.get("/small", {{"x-small", std::string(1000, 's')}});
    ASSERT_TRUE(wait_until([&] { return !c.pump(5ms) || c.ended == 3; }));
    EXPECT_EQ(c.statuses, (std::vector<int>{431, 431, 200}));
    EXPECT_EQ(c.cancelled, 0);
}

// Idle from the last byte the peer sent, whenever the watchdog wakes for another limit (here
// the stall limit of the answer's write, which comes first).
TEST(HttpConformance, AnIdleHttp2ConnectionIsSentGoawayThenClosed) {
    Pair pair;
    Limits limits;
    limits.idle = 2000ms;
    limits.stall = 1500ms;
    Listener l(early, pair.config(), limits);
    test::RawH2 c(l.port(), 1 << 20);
    ASSERT_TRUE(c.ok());
    c.get("/first");
    ASSERT_TRUE(wait_until([&] { return !c.pump(5ms) || c.ended == 1; }));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !c.pump(5ms); }, 20s));
    const auto idle = std::chrono::steady_clock::now() - answered;
    EXPECT_EQ(c.goaways, 1);
    EXPECT_GE(idle, 1800ms);
    EXPECT_LT(idle, 3200ms);
}

// Trailers come while the handler already has the request: they are not added to its headers
// under it, and ones past the header limit do not reset the stream.
TEST(HttpConformance, AnHttp2BodyWithTrailersIsReadWholeAndTheTrailersLeftOut) {
    Pair pair;
    Handler handler = [](Request& req) -> Task<Response> {
        auto body = co_await req.read_body();
        co_return Response::text(200, (body ? std::to_string(body->size()) : std::string("refused")) + " " +
                                          std::string(req.header("x-trailer").value_or("none")));
    };
    Listener l(handler, pair.config());
    for (const std::string& trailer : {std::string("small"), std::string(20 * 1024, 't')}) {
        SCOPED_TRACE(trailer.size());
        test::RawH2 c(l.port(), 1 << 20);
        ASSERT_TRUE(c.ok());
        c.post("/t", 1000);
        c.drip(std::string(1000, 'b'));
        c.end_with_trailers({{"x-trailer", trailer}});
        ASSERT_TRUE(wait_until([&] { return !c.pump(5ms) || c.ended == 1; }));
        EXPECT_EQ(c.statuses, std::vector<int>{200});
        EXPECT_EQ(c.cancelled, 0);
        EXPECT_EQ(c.body, "1000 none");
    }
}

// Reads one answer (its head and the body its content-length gives) from a connected socket.
std::string one_answer(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto at = got.find("content-length: ");
            std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
            if (got.size() >= end + 4 + length) return got;
        }
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(HttpConformance, AnHttp10PeerAskingToKeepTheConnectionIsToldItIsKept) {
    Listener l(early);
    int fd = connect_loopback(l.port());
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const char* path : {"/one", "/two"}) {
        std::string ask = "GET " + std::string(path) + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        auto got = one_answer(fd);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        EXPECT_NE(got.find("\r\nconnection: keep-alive\r\n"), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with("GET " + std::string(path))) << got;
    }
    ::close(fd);
    // Without asking, an HTTP/1.0 connection ends with its answer.
    auto once = raw_exchange(l.port(), "GET /once HTTP/1.0\r\n\r\n");
    EXPECT_NE(once.find("\r\nconnection: close\r\n"), std::string::npos) << once;
}

// The early look at a request line sees it in whatever pieces it comes: a byte at a time, it
// is never taken for one that cannot become a request line (its CR before its LF either).
TEST(HttpConformance, ARequestLineReadAByteAtATimeIsServed) {
    auto handler = std::make_shared<const Handler>(early);
    struct Case {
        const char* bytes;
        const char* want;
    };
    const Case cases[] = {
        {"GET /split HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /later HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /bad\rX HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& k : cases) {
        auto out = serve_memory(MemoryProtocol::http1, k.bytes, 1, handler, 10s);
        EXPECT_TRUE(out.ended) << k.bytes;
        EXPECT_TRUE(out.answer.starts_with(k.want)) << k.bytes << ": " << out.answer;
    }
}

TEST(HttpConformance, TwoAuthorizationHeadersAreRefusedOverEachProtocol) {
    Pair pair;
    Listener l(early, pair.config());
    const std::string two = "GET /who HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n"
                            "Connection: close\r\n\r\n";
    Listener plain(early);
    auto got = raw_exchange(plain.port(), two);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_TRUE(got.ends_with("the request carries more than one Authorization header")) << got;
    EXPECT_EQ(got.find("GET /who"), std::string::npos);

    test::RawH2 c(l.port(), 1 << 20);
    ASSERT_TRUE(c.ok());
    c.get("/who", {{"authorization", "Bearer a"}, {"authorization", "Bearer b"}});
    c.get("/who", {{"authorization", "Bearer a"}});
    ASSERT_TRUE(wait_until([&] { return !c.pump(5ms) || c.ended == 2; }));
    EXPECT_EQ(c.statuses, (std::vector<int>{400, 200}));
}

}  // namespace
}  // namespace ostrel::http
