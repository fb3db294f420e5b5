// The listener against clients that mean harm or are broken, over a real socket on 127.0.0.1:
// heads that two servers could read two ways, weak TLS suites, slow and oversized bodies,
// and HTTP/2 answers nobody reads.

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <mutex>

#include "http_listener.h"
#include "platform/files.h"
#include "support/h2_raw.h"

namespace ostrel::http {
namespace {

// Answers the path and, for a POST, how much of the body came.
Task<Response> echo_path(Request& req) {
    std::string out = req.method + " " + std::string(req.path());
    if (req.method == "POST") {
        auto body = co_await req.read_body();
        if (!body) co_return Response::text(body.error() == BodyFailure::TooLarge ? 413 : 400, "refused");
        out += " body=" + std::to_string(body->size());
    }
    co_return Response::text(200, out);
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(HttpHostile, HeadsThatCouldBeReadTwoWaysAreRefusedAndTheConnectionCloses) {
    Listener l(echo_path);
    const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        const char* status = "400 Bad Request";
    };
    const Case refused[] = {
        // The body's end is unknown unless chunked is the last coding, and only then.
        {"chunked, then identity",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + hidden},
        {"identity alone", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + hidden},
        {"chunked, then an empty element and gzip",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,, gzip\r\n\r\n0\r\n\r\n" + hidden},
        {"chunked, chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n0\r\n\r\n" + hidden},
        {"only commas", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , ,\r\n\r\n" + hidden},
        {"an unknown coding beside a length",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: " +
             std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
        {"gzip, then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + hidden,
         "501 Not Implemented"},
        {"chunked after an empty element",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked\r\n\r\n0\r\n\r\n" + hidden,
         "501 Not Implemented"},
        {"gzip alone", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + hidden},
        {"chunked beside a length",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden},
        {"chunked twice",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             hidden},
        {"a folded line", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n b\r\n\r\n" + hidden},
        {"a folded line with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n\tb\r\n\r\n" + hidden},
        {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n" + hidden},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + hidden},
        {"a target that is not a path", "GET v1/ping HTTP/1.1\r\nHost: x\r\n\r\n" + hidden},
        {"an asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + hidden},
        {"an absolute target naming another host",
         "GET http://evil.example/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n" + hidden},
        {"an absolute target and no host", "GET http://x/v1/ping HTTP/1.0\r\n\r\n"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n" + hidden, "505 HTTP Version Not Supported"},
        {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n" + hidden, "505 HTTP Version Not Supported"},
        // Bytes that no line end could make a request line of are refused at once, well
        // before the head's time limit (longer than raw_exchange waits).
        {"4 KB of 0xff and no line end", std::string(4096, '\xff')},
        {"a control byte in the target", std::string("GET /a\x01z")},
    };
    for (const auto& k : refused) {
        auto got = raw_exchange(l.port(), k.bytes);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::string(k.status) + "\r\n")) << k.name << ": " << got.substr(0, 200);
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << k.name << ": " << got;
        EXPECT_NE(got.find("connection: close"), std::string::npos) << k.name;
        EXPECT_EQ(got.find("/hidden"), std::string::npos) << k.name;
    }
    const Case taken[] = {
        {"chunked alone", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                          "3\r\nabc\r\n0\r\n\r\n"},
        {"absolute form naming the host", "GET http://X/abs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 without a host", "GET /old HTTP/1.0\r\n\r\n"},
        {"HTTP/1.2, served as 1.1", "GET /later HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& k : taken) {
        auto got = raw_exchange(l.port(), k.bytes);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << k.name << ": " << got.substr(0, 200);
    }
    EXPECT_TRUE(raw_exchange(l.port(), taken[1].bytes).ends_with("GET /abs"));
    EXPECT_TRUE(raw_exchange(l.port(), taken[3].bytes).ends_with("GET /later"));
    EXPECT_NE(raw_exchange(l.port(), taken[0].bytes).find("POST /c body=3"), std::string::npos);
}

// Connects, sends `first`, then one byte every `interval`; how long until the server closed
// the connection, or none when it was still open after `patience`.
std::optional<std::chrono::milliseconds> drip(int port, const std::string& first, std::chrono::milliseconds interval,
                                              std::chrono::milliseconds patience) {
    int fd = connect_loopback(port);
    if (fd < 0) return std::chrono::milliseconds(0);
    const auto began = std::chrono::steady_clock::now();
    (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    std::optional<std::chrono::milliseconds> closed;
    while (!closed && std::chrono::steady_clock::now() - began < patience) {
        std::this_thread::sleep_for(interval);
        char b = 'a';
        char scratch[4096];
        auto got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        bool ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (ended || ::send(fd, &b, 1, MSG_NOSIGNAL) != 1)
            closed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }
    ::close(fd);
    return closed;
}

TEST(HttpHostile, AHeadOrABodySentAByteAtATimeIsCutThoughItNeverFallsSilent) {
    Limits limits;
    limits.head = 1500ms;
    limits.stall = 1500ms;
    limits.body_rate = 1000;
    Listener l(echo_path, nullptr, limits);
    // A byte every 100 ms never leaves the connection silent for the stall limit.
    auto head = drip(l.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", 100ms, 20s);
    ASSERT_TRUE(head);
    EXPECT_LT(*head, 10s);
    auto body = drip(l.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 100ms, 20s);
    ASSERT_TRUE(body);
    EXPECT_LT(*body, 10s);
    // A body that comes at a fair rate is read whole.
    Client c;
    auto r = c.request(l.url("/"), {.method = "POST", .body = std::string(4'000'000, 'b')});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "POST / body=4000000");
}

TEST(HttpHostile, OverHttp2TooAHeadOrABodySentAByteAtATimeIsCut) {
    Pair pair;
    Limits limits;
    limits.head = 1500ms;
    limits.stall = 1500ms;
    limits.body_rate = 1000;
    Listener l(echo_path, pair.config(), limits);
    // A body dripped a byte every 100 ms: its stream is reset, the connection goes on.
    test::RawH2 slow(l.port(), 1 << 20);
    ASSERT_TRUE(slow.ok());
    slow.post("/", 100000);
    const auto began = std::chrono::steady_clock::now();
    while (slow.ended == 0 && std::chrono::steady_clock::now() - began < 20s) {
        slow.drip("b");
        if (!slow.pump(100ms)) break;
    }
    EXPECT_EQ(slow.cancelled, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    slow.get("/after");
    EXPECT_TRUE(wait_until([&] { return !slow.pump(20ms) || slow.answers == 1; }));
    EXPECT_EQ(slow.answers, 1);
    // A header block begun and never ended (HEADERS without END_HEADERS, and no CONTINUATION):
    // the connection is closed.
    test::RawH2 head(l.port(), 1 << 20);
    ASSERT_TRUE(head.pump(200ms));
    const std::string block = "\x82";  // :method GET, and nothing after it
    head.send_raw(std::string("\x00\x00\x01\x01\x00\x00\x00\x00\x01", 9) + block);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return !head.pump(20ms); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
}

// An empty chunked body, its last chunk coming a byte at a time: Beast's parser, left to
// itself, asserts on the fourth byte and ends the process.
TEST(HttpHostile, AChunkedBodyWhoseEndComesAByteAtATimeIsReadWhole) {
    Listener l(echo_path);
    for (const char* path : {"/read", "/unread"}) {
        int fd = connect_loopback(l.port());
        ASSERT_GE(fd, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string head = std::string(std::string_view(path) == "/read" ? "POST" : "GET") + " " + path +
                                 " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (char b : std::string("0\r\n\r\n")) {
            std::this_thread::sleep_for(30ms);
            (void)!::send(fd, &b, 1, MSG_NOSIGNAL);
        }
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << path << ": " << got;
    }
    Client c;
    EXPECT_EQ(c.request(l.url("/")).status, 200);
}

TEST(HttpHostile, Tls12OffersOnlyForwardSecretAeadSuites) {
    Pair pair;
    Listener l(echo_path, pair.config());
    auto with_suites = [&](const char* suites) {
        Client c;
        std::string body;
        c.prepare(l.url("/", true), {}, &body);
        curl_easy_setopt(c.handle(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
        curl_easy_setopt(c.handle(), CURLOPT_SSL_CIPHER_LIST, suites);
        return c.finish(curl_easy_perform(c.handle()), std::move(body));
    };
    for (const char* weak : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "AES128-GCM-SHA256",
                             "ECDHE-ECDSA-AES128-SHA256:AES256-SHA"}) {
        auto r = with_suites(weak);
        EXPECT_EQ(r.status, 0) << weak;
        EXPECT_FALSE(r.error.empty()) << weak;
    }
    for (const char* strong : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                               "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
        auto r = with_suites(strong);
        EXPECT_EQ(r.status, 200) << strong << ": " << r.error;
    }
    // TLS 1.3 as it was.
    Client c;
    std::string body;
    c.prepare(l.url("/", true), {}, &body);
    curl_easy_setopt(c.handle(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
    EXPECT_EQ(c.finish(curl_easy_perform(c.handle()), std::move(body)).status, 200);
}

// Answers /part with a part of a file it opens for the request (the files it opened are kept
// weakly, to see when the listener lets go of them), and anything else with a mebibyte.
struct Parts {
    std::string path;
    std::mutex m;
    std::vector<std::weak_ptr<const platform::File>> opened;
    Handler handler() {
        return [this](Request& req) -> Task<Response> {
            if (req.path() != "/part") co_return Response::text(200, std::string(1 << 20, 'm'));
            // Opened off the io thread, as a real handler opens its pack.
            auto open = [p = path] { return platform::File::open_read(p); };
            auto f = co_await blocking(open);
            EXPECT_TRUE(f);
            auto file = std::make_shared<const platform::File>(std::move(*f));
            {
                std::lock_guard lock(m);
                opened.push_back(file);
            }
            auto r = Response::text(200, "", "application/octet-stream");
            r.file_part = Response::FilePart{file, 1000, 1 << 20};
            co_return r;
        };
    }
    bool all_let_go() {
        std::lock_guard lock(m);
        return std::all_of(opened.begin(), opened.end(), [](const auto& w) { return w.expired(); });
    }
};

TEST(HttpHostile, AnHttp2AnswerNobodyReadsIsCutAndWhatItHeldIsLetGo) {
    test::TempDir dir;
    Parts parts;
    parts.path = (dir.path() / "data").string();
    std::string data(3 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    test::write_text(parts.path, data);
    Pair pair;
    Limits limits;
    limits.stall = 1000ms;
    Listener l(parts.handler(), pair.config(), limits);

    // Read in full, the part is the bytes it names, over both protocols.
    for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2TLS}) {
        Client c;
        auto r = c.request(l.url("/part", true), {.version = version});
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == data.substr(1000, 1 << 20)) << r.body.size();
    }
    ASSERT_TRUE(wait_until([&] { return parts.all_let_go(); }));

    // A client that grants no window: every answer's head comes, no byte of a body, and each
    // stream is reset once it has not moved for the stall limit.
    test::RawH2 stalled(l.port(), 0);
    ASSERT_TRUE(stalled.ok());
    for (int i = 0; i < 5; ++i) stalled.get("/part");
    for (int i = 0; i < 5; ++i) stalled.get("/memory");
    ASSERT_TRUE(wait_until([&] { return !stalled.pump(50ms) || stalled.ended == 10; }, 20s));
    EXPECT_EQ(stalled.answers, 10);
    EXPECT_EQ(stalled.bytes, 0u);
    EXPECT_EQ(stalled.cancelled, 10);
    EXPECT_TRUE(wait_until([&] { return parts.all_let_go(); }));

    // A client that goes away with its answers unread leaves nothing behind either.
    for (int round = 0; round < 3; ++round) {
        test::RawH2 gone(l.port(), 0);
        for (int i = 0; i < 20; ++i) gone.get("/part");
        ASSERT_TRUE(wait_until([&] { return !gone.pump(50ms) || gone.answers == 20; }));
        gone.close();
        EXPECT_TRUE(wait_until([&] { return parts.all_let_go(); })) << round;
    }
}

// Streams reset for stalling leave their connection idle: it ends at the idle limit, as one
// that never opened a stream does, and lets go of what its answers held.
TEST(HttpHostile, AnHttp2ConnectionWhoseStreamsWereAllResetForStallingEndsAtTheIdleLimit) {
    test::TempDir dir;
    Parts parts;
    parts.path = (dir.path() / "data").string();
    test::write_text(parts.path, std::string(3 << 20, 'p'));
    Pair pair;
    Limits limits;
    limits.stall = 500ms;
    limits.idle = 1500ms;
    Listener l(parts.handler(), pair.config(), limits);
    test::RawH2 stalled(l.port(), 0);
    ASSERT_TRUE(stalled.ok());
    for (int i = 0; i < 100; ++i) stalled.get(i % 2 ? "/part" : "/memory");
    ASSERT_TRUE(wait_until([&] { return !stalled.pump(50ms) || stalled.ended == 100; }, 20s));
    EXPECT_EQ(stalled.cancelled, 100);
    // Pings and window updates open no stream: they do not keep the connection.
    const auto reset = std::chrono::steady_clock::now();
    const std::string ping("\x00\x00\x08\x06\x00\x00\x00\x00\x00" "12345678", 17);
    const std::string window("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x00\x00\x10\x00", 13);
    EXPECT_TRUE(wait_until(
        [&] {
            stalled.send_raw(ping);
            stalled.send_raw(window);
            return !stalled.pump(100ms) || !stalled.ok();  // not ok: a write found it closed
        },
        20s));
    const auto open_for = std::chrono::steady_clock::now() - reset;
    EXPECT_GE(open_for, 1000ms);
    EXPECT_LT(open_for, 4000ms);
    EXPECT_TRUE(wait_until([&] { return parts.all_let_go(); }));
}

// Streams refused at their head (their bodies never sent) cost the peer nothing but the head:
// a connection that keeps opening them is ended, one that meets a few such answers goes on.
TEST(HttpHostile, AnHttp2ConnectionThatKeepsOpeningStreamsAnsweredEarlyIsEnded) {
    Pair pair;
    Listener l(
        [](Request& req) -> Task<Response> { co_return Response::text(req.method == "POST" ? 401 : 200, "no"); },
        pair.config());
    constexpr std::uint64_t kDeclared = 64 << 20;
    test::RawH2 few(l.port(), 1 << 20);
    ASSERT_TRUE(few.ok());
    for (int i = 0; i < 20; ++i) few.post("/pack", kDeclared);
    ASSERT_TRUE(wait_until([&] { return !few.pump(20ms) || few.ended == 20; }));
    few.get("/after");
    EXPECT_TRUE(wait_until([&] { return !few.pump(20ms) || few.answers == 21; }));
    EXPECT_EQ(few.answers, 21);
    EXPECT_EQ(few.goaways, 0);

    test::RawH2 many(l.port(), 1 << 20);
    ASSERT_TRUE(many.ok());
    const auto began = std::chrono::steady_clock::now();
    for (int opened = 0; many.goaways == 0 && opened < 3000 && std::chrono::steady_clock::now() - began < 30s; ++opened) {
        many.post("/pack", kDeclared);
        if (!many.pump(2ms)) break;
    }
    EXPECT_EQ(many.goaways, 1);
    EXPECT_LT(many.answers, 400);
    EXPECT_TRUE(wait_until([&] { return !many.pump(20ms) || !many.ok(); }));
    EXPECT_TRUE(std::all_of(many.statuses.begin(), many.statuses.end(), [](int s) { return s == 401; }));
}

}  // namespace
}  // namespace ostrel::http
