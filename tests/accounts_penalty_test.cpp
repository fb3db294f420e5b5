// What refused sign-ins cost the address they came from, and nobody else.
#include "accounts/penalty.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace ostrel::accounts {
namespace {

using namespace std::chrono_literals;

// One password checked from `peer` with that outcome; the wait it was told instead, if any.
std::optional<std::uint64_t> attempt(SignInPenalties& p, std::string_view peer, bool right) {
    auto turn = p.try_turn(peer);
    if (auto* waiting = std::get_if<SignInPenalties::Refusal>(&turn)) return waiting->wait_seconds;
    auto& t = std::get<SignInTurn>(turn);
    if (right) t.signed_in();
    else t.refused();
    return std::nullopt;
}

TEST(SignInPenalties, TheWaitGrowsWithEachRefusalAndStopsAtAMinute) {
    ManualClock clock;
    SignInPenalties p(clock);
    for (std::uint32_t i = 0; i < SignInPenalties::kFreeRefusals; ++i)
        EXPECT_EQ(attempt(p, "203.0.113.7:40000", false), std::nullopt) << i;
    // From here each refusal doubles the wait before the next check.
    for (std::uint64_t want : {1, 2, 4, 8, 16, 32, 60, 60}) {
        EXPECT_EQ(attempt(p, "203.0.113.7:40001", false), std::nullopt);
        EXPECT_EQ(attempt(p, "203.0.113.7:40002", true), want) << "a right password waits too";
        clock.advance(std::chrono::seconds(want) - 500ms);
        EXPECT_TRUE(attempt(p, "203.0.113.7:40003", false).has_value());
        clock.advance(500ms);
    }
    // A right password once the wait is over clears the record.
    EXPECT_EQ(attempt(p, "203.0.113.7:40004", true), std::nullopt);
    for (std::uint32_t i = 0; i < SignInPenalties::kFreeRefusals; ++i)
        EXPECT_EQ(attempt(p, "203.0.113.7:40005", false), std::nullopt) << i;
}

TEST(SignInPenalties, OtherAddressesAreNotHeldBack) {
    ManualClock clock;
    SignInPenalties p(clock);
    for (std::uint32_t i = 0; i <= SignInPenalties::kFreeRefusals; ++i) (void)attempt(p, "198.51.100.1:1", false);
    EXPECT_TRUE(attempt(p, "198.51.100.1:2", true).has_value());
    EXPECT_EQ(attempt(p, "198.51.100.2:1", true), std::nullopt);
    EXPECT_EQ(attempt(p, "[2001:db8:1:2::9]:1", false), std::nullopt);
}

TEST(SignInPenalties, OneCheckAtATimeForEachAddress) {
    SignInPenalties p;
    auto first = p.try_turn("192.0.2.5:1000");
    ASSERT_TRUE(std::holds_alternative<SignInTurn>(first));
    auto second = p.try_turn("192.0.2.5:1001");
    ASSERT_TRUE(std::holds_alternative<SignInPenalties::Refusal>(second));
    EXPECT_EQ(std::get<SignInPenalties::Refusal>(second).wait_seconds, 1u);
    EXPECT_TRUE(std::get<SignInPenalties::Refusal>(second).checking);
    EXPECT_TRUE(std::holds_alternative<SignInTurn>(p.try_turn("192.0.2.6:1000")));
    { auto done = std::move(first); }  // dropped without an outcome: the turn is given back
    EXPECT_TRUE(std::holds_alternative<SignInTurn>(p.try_turn("192.0.2.5:1002")));
}

TEST(SignInPenalties, AddressesAreCountedWithoutTheirPorts) {
    struct Case {
        const char* peer;
        const char* key;
    };
    const Case cases[] = {
        {"203.0.113.7:443", "203.0.113.7"},
        {"[2001:db8:1:2:aa:bb:cc:dd]:443", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::1]:9", "2001:db8:1:2::/64"},
        {"[::1]:80", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(SignInPenalties::address_key(c.peer), c.key) << c.peer;
}

TEST(SignInPenalties, TheTableOfAddressesStaysBounded) {
    ManualClock clock;
    SignInPenalties p(clock);
    for (std::size_t i = 0; i < SignInPenalties::kMostAddresses + 100; ++i) {
        std::string peer = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                           std::to_string(i % 256) + ":1";
        (void)attempt(p, peer, false);
        clock.advance(1ms);
    }
    EXPECT_LE(p.remembered(), SignInPenalties::kMostAddresses);
    // The newest are still remembered.
    EXPECT_GE(p.remembered(), SignInPenalties::kMostAddresses / 2);
}

}  // namespace
}  // namespace ostrel::accounts
