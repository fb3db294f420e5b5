// The listener served over a real socket on 127.0.0.1, with libcurl as the client: plain
// HTTP/1.1, TLS with HTTP/1.1 and HTTP/2, bodies read on demand, files, and the stop.

#include <gtest/gtest.h>

#include <regex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "base/io_thread.h"
#include "http_listener.h"

// Requests are written with designated initializers that leave the other options as they are.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

std::string strip_space(std::string s) {
    std::erase_if(s, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
    return s;
}

// Answers what it was asked, reading the body within a limit the path may give.
Task<Response> echo(Request& req) {
    std::string out = req.method + " " + req.target + " " + std::string(req.path()) + " q=" +
                      std::string(req.query()) + " v=" + std::to_string(req.http_version) +
                      " tls=" + (req.tls ? "1" : "0") + " x=" + std::string(req.header("x-test").value_or("")) +
                      " local=" + req.local + " peer=" + (req.peer.empty() ? "none" : "some");
    if (req.path() == "/limit") req.body_limit = 1000;
    if (req.method == "POST") {
        auto body = co_await req.read_body();
        if (!body) {
            co_return Response::text(body.error() == BodyFailure::TooLarge ? 413 : 400,
                                     body.error() == BodyFailure::TooLarge ? "too large" : "broken");
        }
        out += " body=" + std::to_string(body->size()) + " sum=" + std::to_string(std::hash<std::string>{}(*body));
    }
    co_return Response::text(200, out);
}

struct Protocol {
    const char* name;
    bool tls;
    long version;
    long want;  // the HTTP version curl reports
};
const Protocol kProtocols[] = {
    {"plain HTTP/1.1", false, CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1},
    {"TLS HTTP/1.1", true, CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1},
    {"TLS HTTP/2", true, CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0},
};

TEST(HttpServer, AnswersOverEachProtocolWithTheRequestAsSent) {
    Pair pair;
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(echo, p.tls ? pair.config() : nullptr);
        Client c;
        auto r = c.request(l.url("/a/b?x=1&y=2", p.tls), {.version = p.version, .headers = {"X-Test: Hello"}});
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.version, p.want);
        std::string v = p.want == CURL_HTTP_VERSION_2_0 ? "20" : "11";
        EXPECT_EQ(r.body, "GET /a/b?x=1&y=2 /a/b q=x=1&y=2 v=" + v + " tls=" + (p.tls ? "1" : "0") +
                              " x=Hello local=" + l.server().local_address() + " peer=some");
        // Keep-alive: the second request goes over the same connection.
        auto again = c.request(l.url("/", p.tls), {.version = p.version});
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.new_connections, 0);
    }
}

// Every answer carries its Date, and HEAD of a GET route is the GET's head without its body,
// over each protocol; a Date a handler sets is replaced by the listener's, never sent twice.
TEST(HttpServer, EveryAnswerIsDatedAndHeadIsTheGetWithoutItsBody) {
    Handler h = [](Request& req) -> Task<Response> {
        if (req.path() == "/dated") {
            Response r = Response::text(200, "x");
            r.headers.emplace_back("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
            co_return r;
        }
        if (req.method != "GET") co_return Response::empty(405);
        co_return Response::text(200, "the GET's own body");
    };
    Pair pair;
    const std::regex date("\r\ndate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                          "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n",
                          std::regex::icase);
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(h, p.tls ? pair.config() : nullptr);
        Client c;
        auto get = c.request(l.url("/", p.tls), {.version = p.version});
        EXPECT_EQ(get.body, "the GET's own body");
        EXPECT_TRUE(std::regex_search(get.head, date)) << get.head;
        EXPECT_NE(get.head.find(http_date(std::chrono::system_clock::now()).substr(0, 16)), std::string::npos)
            << get.head;
        auto head = c.request(l.url("/", p.tls), {.method = "HEAD", .version = p.version});
        EXPECT_EQ(head.status, 200) << head.error;
        EXPECT_EQ(head.body, "");
        EXPECT_TRUE(std::regex_search(head.head, std::regex("\r\ncontent-length: 18\r\n", std::regex::icase)))
            << head.head;
        auto missing = c.request(l.url("/nothing", p.tls), {.method = "POST", .body = "", .version = p.version});
        EXPECT_EQ(missing.status, 405);
        EXPECT_TRUE(std::regex_search(missing.head, date)) << missing.head;
        auto dated = c.request(l.url("/dated", p.tls), {.version = p.version});
        EXPECT_EQ(std::regex_match(dated.head, std::regex("[\\s\\S]*date:[\\s\\S]*date:[\\s\\S]*",
                                                          std::regex::icase)),
                  false)
            << dated.head;
        EXPECT_EQ(dated.head.find("1970"), std::string::npos) << dated.head;  // the clock's, not the handler's
    }
    EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpServer, Http2CookieCrumbsReachTheHandlerAsOneHeader) {
    Pair pair;
    Handler cookie = [](Request& req) -> Task<Response> {
        co_return Response::text(200, std::string(req.header("cookie").value_or("none")));
    };
    Listener l(cookie, pair.config());
    Client c;
    auto r = c.request(l.url("/", true), {.version = CURL_HTTP_VERSION_2TLS, .headers = {"Cookie: a=1", "Cookie: b=2"}});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "a=1; b=2");
}

TEST(HttpServer, ReadsTheBodyWithinTheLimitAndRefusesOneByteMore) {
    Pair pair;
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(echo, p.tls ? pair.config() : nullptr);
        Client c;
        std::string exact(1000, 'a');
        auto r = c.request(l.url("/limit", p.tls), {.method = "POST", .body = exact, .version = p.version});
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_NE(r.body.find(" body=1000 sum=" + std::to_string(std::hash<std::string>{}(exact))),
                  std::string::npos)
            << r.body;
        auto over = c.request(l.url("/limit", p.tls), {.method = "POST", .body = exact + "b", .version = p.version});
        EXPECT_EQ(over.status, 413) << over.error;
        EXPECT_EQ(over.body, "too large");
        // Without a declared length (chunked over HTTP/1.1) the limit holds as the bytes come.
        if (p.want != CURL_HTTP_VERSION_2_0) {
            auto chunked = c.request(l.url("/limit", p.tls), {.method = "POST",
                                                              .body = exact + "b",
                                                              .version = p.version,
                                                              .headers = {"Transfer-Encoding: chunked"}});
            EXPECT_EQ(chunked.status, 413) << chunked.error;
        }
        // Larger than an HTTP/2 stream's window, which is opened again as the body is read.
        auto big = std::string(20 * 1024 * 1024 + 7, 'z');
        auto whole = c.request(l.url("/any", p.tls), {.method = "POST", .body = big, .version = p.version});
        EXPECT_NE(whole.body.find(" body=" + std::to_string(big.size())), std::string::npos) << whole.error;
    }
}

// Reads the body piece by piece, more slowly than the peer sends it, and tells what came.
Task<Response> pieces(Request& req) {
    if (req.path() == "/limit") req.body_limit = 1000;
    std::string all;
    std::size_t count = 0;
    std::size_t least = SIZE_MAX;  // of the pieces before the last
    std::size_t last = 0;
    for (;;) {
        auto piece = co_await req.read_body_piece();
        if (!piece) co_return Response::text(piece.error() == BodyFailure::TooLarge ? 413 : 400, "refused");
        if (piece->empty()) break;
        if (count++ > 0) least = std::min(least, last);
        last = piece->size();
        all += *piece;
        co_await leave_io_thread();
        std::this_thread::sleep_for(1ms);
    }
    co_return Response::text(200, "pieces=" + std::to_string(count) + " body=" + std::to_string(all.size()) +
                                      " sum=" + std::to_string(std::hash<std::string>{}(all)) +
                                      " short=" + (count > 1 && least < kBodyPiece ? "1" : "0"));
}

TEST(HttpServer, ReadsABodyInPiecesWithinTheLimitAndServesTheNextRequest) {
    Pair pair;
    const std::string big(20 * 1024 * 1024 + 7, 'z');  // more than an HTTP/2 stream's window
    const std::string exact(1000, 'a');
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(pieces, p.tls ? pair.config() : nullptr);
        Client c;
        auto r = c.request(l.url("/any", p.tls), {.method = "POST", .body = big, .version = p.version});
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_TRUE(r.body.ends_with(" body=" + std::to_string(big.size()) +
                                     " sum=" + std::to_string(std::hash<std::string>{}(big)) + " short=0"))
            << r.body;
        EXPECT_GT(std::stoul(r.body.substr(std::string_view("pieces=").size())), 1u) << r.body;
        auto at_limit = c.request(l.url("/limit", p.tls), {.method = "POST", .body = exact, .version = p.version});
        EXPECT_EQ(at_limit.body, "pieces=1 body=1000 sum=" + std::to_string(std::hash<std::string>{}(exact)) +
                                     " short=0");
        auto over = c.request(l.url("/limit", p.tls), {.method = "POST", .body = exact + "b", .version = p.version});
        EXPECT_EQ(over.status, 413) << over.error;
        if (p.want != CURL_HTTP_VERSION_2_0) {
            auto chunked = c.request(l.url("/limit", p.tls), {.method = "POST",
                                                              .body = exact + "b",
                                                              .version = p.version,
                                                              .headers = {"Transfer-Encoding: chunked"}});
            EXPECT_EQ(chunked.status, 413) << chunked.error;
        }
        auto none = c.request(l.url("/after", p.tls), {.version = p.version});
        EXPECT_EQ(none.body, "pieces=0 body=0 sum=" + std::to_string(std::hash<std::string>{}("")) + " short=0");
    }
}

// A handler that answers after the first piece of a large body: the answer comes whole, and
// what read ahead for it is let go.
TEST(HttpServer, AnAnswerAfterOnePieceOfALargeBodyComesAndTheNextRequestIsServed) {
    Handler one_piece = [](Request& req) -> Task<Response> {
        if (req.method != "POST") co_return Response::text(200, "next");
        auto piece = co_await req.read_body_piece();
        co_return Response::text(403, piece ? "took " + std::to_string(piece->size() >= kBodyPiece) : "broken");
    };
    Pair pair;
    // More than is read ahead, less than what an HTTP/2 stream drains after its answer.
    const std::string big(3 * 1024 * 1024, 'z');
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(one_piece, p.tls ? pair.config() : nullptr);
        Client c;
        auto r = c.request(l.url("/upload", p.tls), {.method = "POST", .body = big, .version = p.version});
        EXPECT_EQ(r.status, 403) << r.error;
        EXPECT_EQ(r.body, "took 1");
        auto next = c.request(l.url("/after", p.tls), {.version = p.version});
        EXPECT_EQ(next.status, 200) << next.error;
        EXPECT_EQ(next.body, "next");
    }
}

// A body read goes on where it was awaited: on the blocking pool when the handler moved there
// first (so that what follows may block), on the io thread when it read from there, though the
// connection hands every piece on its own io thread. Tells where each read went on.
Task<Response> where_reads_go_on(Request& req) {
    if (req.target.ends_with("pool")) co_await leave_io_thread();
    std::string seen;
    auto mark = [&seen] { seen += base::on_io_thread() ? 'i' : 'p'; };
    if (req.path().starts_with("/whole")) {
        auto body = co_await req.read_body();
        if (!body) co_return Response::text(400, "broken");
        mark();
    } else {
        for (;;) {
            auto piece = co_await req.read_body_piece();
            if (!piece) co_return Response::text(400, "broken");
            mark();
            if (piece->empty()) break;
        }
    }
    co_return Response::text(200, seen);
}

TEST(HttpServer, ABodyReadGoesOnWhereItWasAwaited) {
    Pair pair;
    // Larger than a piece and than an HTTP/2 stream's first window, so that it comes later.
    const std::string body(3 * 1024 * 1024 + 5, 'b');
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(where_reads_go_on, p.tls ? pair.config() : nullptr);
        Client c;
        struct Case {
            const char* path;
            char where;  // every read should go on there
        };
        for (auto [path, where] : {Case{"/whole/pool", 'p'}, Case{"/pieces/pool", 'p'}, Case{"/whole/io", 'i'},
                                   Case{"/pieces/io", 'i'}}) {
            SCOPED_TRACE(path);
            auto r = c.request(l.url(path, p.tls), {.method = "POST", .body = body, .version = p.version});
            ASSERT_EQ(r.status, 200) << r.error;
            EXPECT_FALSE(r.body.empty());
            EXPECT_EQ(r.body, std::string(r.body.size(), where));
            if (std::string_view(path).starts_with("/pieces")) {
                EXPECT_GT(r.body.size(), 2u);
            }
        }
    }
}

TEST(HttpServer, AnUnreadBodyLeavesTheConnectionFitForTheNextRequest) {
    Pair pair;
    Handler ignore = [](Request& req) -> Task<Response> {
        if (req.path() == "/ignore") co_return Response::text(202, "not read");
        co_return co_await echo(req);
    };
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(ignore, p.tls ? pair.config() : nullptr);
        Client c;
        std::string big(4 * 1024 * 1024, 'q');
        // "Expect:" alone keeps curl from asking for 100 Continue, so the bytes come at once.
        auto first = c.request(l.url("/ignore", p.tls),
                               {.method = "POST", .body = big, .version = p.version, .headers = {"Expect:"}});
        EXPECT_EQ(first.status, 202) << first.error;
        EXPECT_EQ(first.body, "not read");
        auto second = c.request(l.url("/next?n=2", p.tls), {.method = "POST", .body = "hello", .version = p.version});
        EXPECT_EQ(second.status, 200) << second.error;
        EXPECT_NE(second.body.find("POST /next?n=2 /next q=n=2"), std::string::npos) << second.body;
        EXPECT_NE(second.body.find("body=5"), std::string::npos) << second.body;
        EXPECT_EQ(second.new_connections, 0);
    }
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
    Listener l(echo);
    Client c;
    std::string body(2 * 1024 * 1024, 'e');
    // curl would wait a minute for the 100 Continue; the test's 30 s cut it short otherwise.
    auto r = c.request(l.url("/upload"), {.method = "POST", .body = body, .headers = {"Expect: 100-continue"}});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body=2097152"), std::string::npos) << r.body;

    // Not read: no 100 Continue, the answer comes, and the next request still works.
    Handler refuse = [](Request&) -> Task<Response> { co_return Response::text(403, "no"); };
    Listener l2(refuse);
    auto no = c.request(l2.url("/upload"), {.method = "POST", .body = body, .headers = {"Expect: 100-continue"}});
    EXPECT_EQ(no.error, "");
    EXPECT_EQ(no.status, 403);
    auto next = c.request(l2.url("/"));
    EXPECT_EQ(next.status, 403);
}

TEST(HttpServer, StreamsAFileAndAnswers500ForOneThatCannotBeOpened) {
    test::TempDir dir;
    std::string content;
    for (int i = 0; i < 100'003; ++i) content.push_back(static_cast<char>('a' + i % 26));
    test::write_text(dir / "file.bin", content);
    Handler files = [&](Request& req) -> Task<Response> {
        Response r;
        r.headers.emplace_back("content-type", "application/octet-stream");
        r.file = (dir / std::string(req.path().substr(1))).string();
        co_return r;
    };
    Pair pair;
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Listener l(files, p.tls ? pair.config() : nullptr);
        Client c;
        auto r = c.request(l.url("/file.bin", p.tls), {.version = p.version});
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_TRUE(r.body == content) << r.body.size();
        auto head = c.request(l.url("/file.bin", p.tls), {.method = "HEAD", .version = p.version});
        EXPECT_EQ(head.status, 200) << head.error;
        EXPECT_EQ(head.body, "");
        auto missing = c.request(l.url("/missing.bin", p.tls), {.version = p.version});
        EXPECT_EQ(missing.status, 500) << missing.error;
    }
}

TEST(HttpServer, AHandlerThatThrowsGivesA500WithItsText) {
    Handler throws = [](Request&) -> Task<Response> {
        throw std::runtime_error("the disk is on fire");
        co_return Response::empty(200);
    };
    Listener l(throws);
    Client c;
    auto r = c.request(l.url("/"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "the disk is on fire");
}

// Lets handlers wait until a number of them have arrived.
struct Gathering {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool released = false;
    void arrive() {
        std::lock_guard lock(m);
        ++arrived;
        cv.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return arrived >= n || released; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    bool wait_released() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 20s, [&] { return released; });
    }
};

TEST(HttpServer, ServesHttp2StreamsOfOneConnectionConcurrently) {
    Pair pair;
    Gathering g;
    constexpr int kStreams = 5;
    Handler gather = [&](Request& req) -> Task<Response> {
        g.arrive();
        bool all = co_await blocking([&] { return g.wait_for(kStreams); });
        co_return Response::text(all ? 200 : 504, std::string(req.target));
    };
    Listener l(gather, pair.config());

    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> bodies(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->prepare(l.url("/s" + std::to_string(i), true), {.version = CURL_HTTP_VERSION_2TLS},
                                &bodies[i]);
        curl_easy_setopt(clients.back()->handle(), CURLOPT_PIPEWAIT, 1L);
        curl_multi_add_handle(multi, clients.back()->handle());
    }
    int running = 1;
    while (running) {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    long connections = 0;
    for (int i = 0; i < kStreams; ++i) {
        long status = 0;
        long made = 0;
        curl_easy_getinfo(clients[i]->handle(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(clients[i]->handle(), CURLINFO_NUM_CONNECTS, &made);
        connections += made;
        EXPECT_EQ(status, 200);
        EXPECT_EQ(bodies[i], "/s" + std::to_string(i));
        curl_multi_remove_handle(multi, clients[i]->handle());
    }
    EXPECT_EQ(connections, 1);
    curl_multi_cleanup(multi);
}

TEST(HttpServer, StopFinishesTheRequestUnderWayAndTakesNoNewConnection) {
    Pair pair;
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Gathering g;
        Handler slow = [&](Request&) -> Task<Response> {
            g.arrive();
            bool released = co_await blocking([&] { return g.wait_released(); });
            co_return Response::text(200, released ? "finished" : "never released");
        };
        Listener l(slow, p.tls ? pair.config() : nullptr);
        Client idle;  // a connection left open and idle is closed by the stop
        g.release();  // the first request goes straight through
        EXPECT_EQ(idle.request(l.url("/first", p.tls), {.version = p.version}).status, 200);
        {
            std::lock_guard lock(g.m);
            g.released = false;
            g.arrived = 0;
        }
        auto under_way = std::async(std::launch::async, [&] {
            Client c;
            return c.request(l.url("/slow", p.tls), {.version = p.version});
        });
        ASSERT_TRUE(g.wait_for(1));
        l.server().stop();
        Client late;
        EXPECT_TRUE(wait_until([&] { return !late.request(l.url("/late", p.tls), {.version = p.version}).error.empty(); }));
        EXPECT_FALSE(l.done());
        g.release();
        auto r = under_way.get();
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, "finished");
        EXPECT_TRUE(wait_until([&] { return l.done(); }));
        EXPECT_TRUE(l.ok());
    }
}

TEST(HttpServer, CloseOpenCutsWhatAStopLeftOpen) {
    Pair pair;
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        Gathering g;
        Handler stuck = [&](Request&) -> Task<Response> {
            g.arrive();
            co_await blocking([&] { return g.wait_released(); });
            co_return Response::text(200, "late");
        };
        Listener l(stuck, p.tls ? pair.config() : nullptr);
        auto under_way = std::async(std::launch::async, [&] {
            Client c;
            return c.request(l.url("/stuck", p.tls), {.version = p.version});
        });
        ASSERT_TRUE(g.wait_for(1));
        l.server().stop();
        l.server().close_open();
        EXPECT_TRUE(wait_until([&] { return l.done(); }));
        EXPECT_NE(under_way.get().error, "");
        g.release();
    }
}

TEST(HttpServer, ASwappedCertificateIsServedToNewConnections) {
    Pair first;
    Pair second;
    auto config = first.config();
    Listener l(echo, config);
    Client c;
    auto before = c.request(l.url("/", true), {.certinfo = true});
    EXPECT_EQ(before.status, 200) << before.error;
    EXPECT_EQ(strip_space(before.certificate), strip_space(first.cert));

    config->swap_in(*second.config());
    Client fresh;
    auto after = fresh.request(l.url("/", true), {.certinfo = true});
    EXPECT_EQ(after.status, 200) << after.error;
    EXPECT_EQ(strip_space(after.certificate), strip_space(second.cert));
}

TEST(HttpServer, TlsConfigTakesTheWholeChainAndExactlyOneKey) {
    Pair a;
    Pair b;
    EXPECT_TRUE(TlsConfig::from_pem(a.cert + b.cert, a.key));
    struct Case {
        std::string cert;
        std::string key;
        std::string want;
    };
    const Case cases[] = {
        {a.cert, a.key + b.key, "private key format not supported"},
        {a.cert, "", "private key format not supported"},
        {a.cert, a.cert, "private key format not supported"},
        {a.cert, "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n",
         "private key format not supported"},
        {"", a.key, "the certificate file holds no certificate"},
        {a.cert, b.key, "the private key does not belong to the certificate"},
    };
    for (const auto& k : cases) {
        auto r = TlsConfig::from_pem(k.cert, k.key);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(k.want)) << r.error().message();
    }
}

TEST(HttpServer, BadInputIsRefusedAndTheListenerGoesOn) {
    Listener l(echo);
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100'000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& k : cases) {
        auto got = raw_exchange(l.port(), k.bytes);
        EXPECT_TRUE(got.starts_with(k.want)) << got.substr(0, 200);
    }
    Client c;
    EXPECT_EQ(c.request(l.url("/")).status, 200);
}

TEST(HttpServer, BindGivesTheSystemsErrorForAnAddressInUse) {
    auto rt = Runtime::make(1, 1);
    auto first = Server::bind(*rt, "127.0.0.1:0");
    ASSERT_TRUE(first);
    auto taken = Server::bind(*rt, (*first)->local_address());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "Address already in use");
    auto v6 = Server::bind(*rt, "[::1]:0");
    if (v6) {
        EXPECT_TRUE((*v6)->local_address().starts_with("[::1]:"));
    }
    rt->shut_down();
}

TEST(HttpServer, RuntimeRunsBlockingJobsAndPausesUnderItself) {
    auto rt = Runtime::make(2, 2);
    auto task = []() -> Task<int> {
        EXPECT_NE(current_executor(), nullptr);
        int a = co_await blocking([] { return current_executor() != nullptr ? 20 : 0; });
        co_await sleep_for(5ms);
        co_return a + 22;
    };
    EXPECT_EQ(rt->block_on(task()), 42);
    rt->shut_down();
}

Task<void> pause_holding(std::shared_ptr<int> held, std::chrono::milliseconds pause) {
    co_await sleep_for(pause);
    ++*held;
}

Task<void> start_two_held(Runtime& rt, std::shared_ptr<int> brief, std::shared_ptr<int> long_one,
                          std::function<void(std::exception_ptr)> done) {
    rt.start_held(pause_holding(std::move(brief), 1ms), done);
    rt.start_held(pause_holding(std::move(long_one), std::chrono::hours(1)), done);
    co_return;
}

TEST(HttpServer, TheRuntimeUnwindsTheTasksItHoldsThatStillWaitAtItsEnd) {
    auto rt = Runtime::make(2, 2);
    auto brief = std::make_shared<int>(0), long_one = std::make_shared<int>(0);
    std::weak_ptr<int> brief_seen = brief, long_seen = long_one;
    std::atomic<int> ended{0};
    rt->block_on(start_two_held(*rt, std::move(brief), std::move(long_one), [&](std::exception_ptr) {
        ended.fetch_add(1);
        ended.notify_all();
    }));
    ended.wait(0);
    rt->shut_down();
    EXPECT_TRUE(brief_seen.expired());  // it ended by itself
    EXPECT_FALSE(long_seen.expired());  // still waiting on its timer
    rt.reset();
    EXPECT_TRUE(long_seen.expired());  // unwound with the runtime, and not told it ended
    EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace ostrel::http
