// The client listener's layers over a real listener on 127.0.0.1: bodies read before anyone
// is known share one budget, and a request it cannot take is told to come back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "http_listener.h"
#include "serve/listener.h"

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

TEST(ClientListener, BodiesReadBeforeTheGuardShareOneBudget) {
    Gate gate;
    // Room for two bodies of a mebibyte, and a pack limit of 8 MiB.
    Listener l(client_layers(held_router(gate), 8, std::nullopt, 2 * kMebibyte + 1000));
    const std::string record(kMebibyte, 'r');
    std::vector<std::future<http::Reply>> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async, [&] {
            Client c;
            return c.request(l.url("/v1/enroll"), {.method = "POST", .body = record});
        }));
    ASSERT_TRUE(http::wait_until([&] {
        std::lock_guard lock(gate.m);
        return gate.reading == 2;
    }));
    Client c;
    auto busy = c.request(l.url("/v1/enroll"), {.method = "POST", .body = record});
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.head.find("retry-after: 5"), std::string::npos) << busy.head;
    // What has no body, and a pack (read only once its computer is known), pass beside them.
    EXPECT_EQ(c.request(l.url("/v1/ping")).status, 200);
    auto pack = std::async(std::launch::async, [&] {
        Client p;
        return p.request(l.url("/v1/packs"), {.method = "POST", .body = std::string(6 * kMebibyte, 'p')});
    });
    // A record is held to its own limit, a pack to max_pack_mb.
    auto over = c.request(l.url("/v1/devices/self/mail"), {.method = "POST", .body = record + "x"});
    EXPECT_EQ(over.status, 413);
    gate.let_go();
    for (auto& f : held) EXPECT_EQ(f.get().body, "read 1048576");
    EXPECT_EQ(pack.get().body, "read 6291456");
    EXPECT_EQ(c.request(l.url("/v1/enroll"), {.method = "POST", .body = record}).status, 200);
}

}  // namespace
}  // namespace ostrel::serve
