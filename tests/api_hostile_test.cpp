// Hostile callers: a flood of wrong passwords costs its sender alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api_rest_listener.h"
#include "crypto/password.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Sixteen clients on one address send wrong passwords as fast as they are answered. Another
// client's pings are answered at once, and a right password from another address gets in.
TEST(HostileCallers, AFloodOfWrongPasswordsCostsOnlyItsSender) {
    auto phc = crypto::hash_password("correct horse");
    ASSERT_TRUE(phc) << phc.error();
    RestOptions o;
    o.more_credentials = R"(, {"account": "pat", "password_phc": ")" + *phc + "\"}";
    RestStore store(o);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, waiting{0}, other{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 16; ++i)
        flood.emplace_back([&] {
            while (!stop) {
                auto r = store.request("GET", "/v1/devices", RestStore::as_account("pat", "wrong guess"));
                if (r.status == 401) ++refused;
                else if (r.status == 429 && !r.header("retry-after").empty()) ++waiting;
                else ++other;
            }
        });
    // Past its free refusals the address waits between checks.
    ASSERT_TRUE(wait_until([&] { return refused > int(accounts::SignInPenalties::kFreeRefusals); }, 120s));

    std::vector<std::chrono::steady_clock::duration> pings;
    for (int i = 0; i < 40; ++i) {
        auto began = std::chrono::steady_clock::now();
        auto r = store.request("GET", "/v1/ping");
        pings.push_back(std::chrono::steady_clock::now() - began);
        EXPECT_EQ(r.status, 200) << r.error;
    }
    auto right = store.request("GET", "/v1/devices", RestStore::as_account("pat", "correct horse"), std::nullopt,
                               "127.0.0.2");
    stop = true;
    for (auto& t : flood) t.join();

    EXPECT_EQ(right.status, 200) << right.error << right.body;
    EXPECT_GT(waiting, 0);
    EXPECT_EQ(other, 0);
    // Each refusal was a hash; after the first few the address waits, and its tries cost nothing.
    EXPECT_LE(refused, 12);
    std::sort(pings.begin(), pings.end());
    // Generous: without the penalty and the jobs, pings took seconds behind the hashes.
    EXPECT_LT(pings[pings.size() / 2], 500ms);
}

}  // namespace
}  // namespace ostrel::test
