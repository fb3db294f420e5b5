// The client listener's layers over a real listener on 127.0.0.1: bodies read before anyone
// is known share one budget, and a request it cannot take is told to come back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "http_listener.h"
#include "serve/listener.h"
#include "support/raw_post.h"

namespace ostrel::serve {
namespace {

using namespace std::chrono_literals;
using http::Client;
using http::Listener;

// A router that reads every body, then holds its answer until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int reading = 0;
    void let_go() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

http::Handler held_router(Gate& gate) {
    return [&gate](http::Request& req) -> http::Task<http::Response> {
        auto body = co_await req.read_body();
        if (!body) co_return http::Response::text(body.error() == http::BodyFailure::TooLarge ? 413 : 400, "refused");
        auto wait = [&gate] {
            std::unique_lock lock(gate.m);
            ++gate.reading;
            gate.cv.wait(lock, [&] { return gate.open; });
            return true;
        };
        if (req.path() != "/v1/ping") co_await http::blocking(wait);
        co_return http::Response::text(200, "read " + std::to_string(body->size()));
    };
}

// A connection from `from` that declares a body and then sends only `sent` bytes of it.
std::unique_ptr<test::SilentPeer> silent_body(int port, const char* from, std::uint64_t declared, std::size_t sent) {
    return std::make_unique<test::SilentPeer>(
        port, from,
        "POST /v1/enroll HTTP/1.1\r\nHost: store\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(declared) + "\r\n\r\n" + std::string(sent, ' '));
}

int port_of(const Listener& l) {
    const std::string url = l.url("/");
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// The budget counts what arrives, by sender: forty connections that declare a mebibyte and
// send a few bytes take nothing from anyone; one address holds its eighth and is told to come
// back past it, while another address's body is taken in beside it.
TEST(ClientListener, BodiesCountAsTheyArriveAndEachSenderHoldsItsShare) {
    Gate gate;
    // An eighth of the budget holds one body of a mebibyte, not two.
    Listener l(client_layers(held_router(gate), 8, std::nullopt, 8 * (kMebibyte + 4096)));
    const std::string record(kMebibyte, 'r');
    std::vector<std::unique_ptr<test::SilentPeer>> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(silent_body(port_of(l), "127.0.0.3", kMebibyte, 10'000));
    auto send_from = [&](const char* from) {
        return std::async(std::launch::async, [&, from] {
            Client c;
            return c.request(l.url("/v1/enroll"), {.method = "POST", .body = record, .from = from});
        });
    };
    auto reading = [&](int n) {
        return http::wait_until([&] {
            std::lock_guard lock(gate.m);
            return gate.reading == n;
        });
    };
    auto first = send_from("127.0.0.1");
    ASSERT_TRUE(reading(1));
    Client c;
    auto busy = c.request(l.url("/v1/enroll"), {.method = "POST", .body = record, .from = "127.0.0.1"});
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "this store is taking in as much from this sender as it holds for one at once; try again "
                         "in a moment");
    EXPECT_NE(busy.head.find("retry-after: 5"), std::string::npos) << busy.head;
    auto other = send_from("127.0.0.2");
    ASSERT_TRUE(reading(2));
    // What has no body, and a pack (read only once its computer is known), pass beside them.
    EXPECT_EQ(c.request(l.url("/v1/ping"), {.from = "127.0.0.3"}).status, 200);
    auto pack = std::async(std::launch::async, [&] {
        Client p;
        return p.request(l.url("/v1/packs"), {.method = "POST", .body = std::string(6 * kMebibyte, 'p')});
    });
    // A record is held to its own limit, a pack to max_pack_mb.
    auto over = c.request(l.url("/v1/devices/self/mail"), {.method = "POST", .body = record + "x", .from = "127.0.0.4"});
    EXPECT_EQ(over.status, 413);
    gate.let_go();
    EXPECT_EQ(first.get().body, "read 1048576");
    EXPECT_EQ(other.get().body, "read 1048576");
    EXPECT_EQ(pack.get().body, "read 6291456");
    // Given back once answered.
    EXPECT_EQ(c.request(l.url("/v1/enroll"), {.method = "POST", .body = record, .from = "127.0.0.1"}).status, 200);
}

// Many senders together fill the store-wide budget; then a new body is told to come back,
// and each one answered makes room again.
TEST(ClientListener, ManySendersFillTheBudgetAndAreToldToComeBack) {
    Gate gate;
    // Room for eight bodies of 256 KiB in all; a sender's eighth holds one.
    const std::uint64_t piece = 256 * 1024;
    Listener l(client_layers(held_router(gate), 8, std::nullopt, 8 * piece));
    const std::string record(piece, 'r');
    std::vector<std::future<http::Reply>> held;
    const char* senders[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14",
                             "127.0.0.15", "127.0.0.16", "127.0.0.17", "127.0.0.18"};
    for (const char* from : senders)
        held.push_back(std::async(std::launch::async, [&, from] {
            Client c;
            return c.request(l.url("/v1/enroll"), {.method = "POST", .body = record, .from = from});
        }));
    ASSERT_TRUE(http::wait_until([&] {
        std::lock_guard lock(gate.m);
        return gate.reading == 8;
    }));
    Client c;
    auto full = c.request(l.url("/v1/enroll"), {.method = "POST", .body = record, .from = "127.0.0.19"});
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "this store is taking in as many requests as it holds at once; try again in a moment");
    gate.let_go();
    for (auto& f : held) EXPECT_EQ(f.get().body, "read 262144");
    EXPECT_EQ(c.request(l.url("/v1/enroll"), {.method = "POST", .body = record, .from = "127.0.0.19"}).status, 200);
}

}  // namespace
}  // namespace ostrel::serve
