// What refused sign-ins cost the address they came from, and nobody else.
#include "accounts/penalty.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace ostrel::accounts {
namespace {

using namespace std::chrono_literals;

// One password checked from `peer` with that outcome; the wait it was told instead, if any.
std::optional<std::uint64_t> attempt(SignInPenalties& p, std::string_view peer, bool right,
                                     std::string_view account = {}) {
    auto turn = p.try_turn(peer, account);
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
        // IPv4 clients of a dual-stack listener are their IPv4 address, each its own.
        {"[::ffff:127.0.0.5]:80", "127.0.0.5"},
        {"[::ffff:127.0.0.6]:80", "127.0.0.6"},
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

// One account's right password does not clear what the address tried on another: four wrong
// for bob and one right for mallory, over and over, soon waits.
TEST(SignInPenalties, ARightPasswordClearsOnlyItsOwnAccount) {
    ManualClock clock;
    SignInPenalties p(clock);
    const char* peer = "203.0.113.9:1";
    int checked = 0;
    bool waited = false;
    for (int round = 0; round < 10 && !waited; ++round) {
        for (int i = 0; i < 4 && !waited; ++i) {
            if (attempt(p, peer, false, "bob")) waited = true;
            else ++checked;
        }
        if (!waited && attempt(p, peer, true, "mallory")) waited = true;
    }
    EXPECT_TRUE(waited);
    EXPECT_LE(checked, static_cast<int>(SignInPenalties::kFreeRefusals) + 1);
    // The same right password after the wrong ones for the same account clears them.
    SignInPenalties q(clock);
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(q, peer, false, "bob"), std::nullopt);
        EXPECT_EQ(attempt(q, peer, true, "bob"), std::nullopt);
    }
}

// Refusals spread over many addresses make the account wait for addresses it does not know,
// while one that signed in to it before is let in at once.
TEST(SignInPenalties, AnAccountUnderAFloodLetsInItsKnownAddresses) {
    ManualClock clock;
    SignInPenalties p(clock);
    EXPECT_EQ(attempt(p, "192.0.2.1:1", true, "bob"), std::nullopt);
    for (std::uint32_t i = 0; i < SignInPenalties::kAccountFreeRefusals; ++i)
        EXPECT_EQ(attempt(p, "198.51.100." + std::to_string(i) + ":1", false, "bob"), std::nullopt) << i;
    EXPECT_EQ(attempt(p, "198.51.100.200:1", false, "bob"), std::nullopt);  // the first past the free ones
    auto unknown = p.try_turn("198.51.100.201:1", "bob");
    ASSERT_TRUE(std::holds_alternative<SignInPenalties::Refusal>(unknown));
    EXPECT_TRUE(std::get<SignInPenalties::Refusal>(unknown).account);
    auto known = p.try_turn("192.0.2.1:2", "bob");
    ASSERT_TRUE(std::holds_alternative<SignInTurn>(known));
    EXPECT_TRUE(std::get<SignInTurn>(known).known());
    // Other accounts are not held back.
    EXPECT_EQ(attempt(p, "198.51.100.202:1", true, "carol"), std::nullopt);
}

// A sign-in turned away for want of a permit counts as a try for an address already counted,
// makes no record for one that is not, and for a while after one the last free permit is kept
// for addresses an account knows.
TEST(SignInPenalties, NoPermitCountsAsATryOnlyForAnAddressAlreadyCounted) {
    ManualClock clock;
    SignInPenalties p(clock);
    {
        auto t = p.try_turn("203.0.113.20:1", "bob");
        EXPECT_TRUE(std::get<SignInTurn>(t).may_take_last_permit());
    }
    auto busy = [&](const char* peer) {
        auto t = p.try_turn(peer, "bob");
        ASSERT_TRUE(std::holds_alternative<SignInTurn>(t)) << peer;
        std::get<SignInTurn>(t).busy();
    };
    for (int i = 0; i < 20; ++i) busy("203.0.113.30:1");
    EXPECT_EQ(p.remembered(), 0u);
    EXPECT_EQ(attempt(p, "203.0.113.30:2", true, "bob"), std::nullopt);

    EXPECT_EQ(attempt(p, "203.0.113.20:1", false, "bob"), std::nullopt);
    for (std::uint32_t i = 0; i < SignInPenalties::kFreeRefusals; ++i) busy("203.0.113.20:1");
    EXPECT_TRUE(attempt(p, "203.0.113.20:2", true, "bob").has_value());
    EXPECT_FALSE(std::get<SignInTurn>(p.try_turn("203.0.113.21:1", "bob")).may_take_last_permit());
    clock.advance(SignInPenalties::kFloodLasts);
    EXPECT_TRUE(std::get<SignInTurn>(p.try_turn("203.0.113.21:1", "bob")).may_take_last_permit());
}

// A fresh address for each try, as a guesser with many addresses sends them.
std::string fresh_address(std::size_t i) {
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + ":1";
}

// Past the account's free refusals, guesses spread one to an address get no check, while a new
// address that tries again is checked once the account's wait is over: the owner's new
// computer gets in beside ten guesses a second.
TEST(SignInPenalties, AnAccountUnderAttackLetsInANewAddressThatTriesAgain) {
    ManualClock clock;
    SignInPenalties p(clock);
    std::size_t next = 0;
    int checked = 0;
    auto guess = [&] {
        if (!attempt(p, fresh_address(next++), false, "bob")) ++checked;
        clock.advance(100ms);
    };
    while (clock.steady_now() < ManualClock().steady_now() + 30s) guess();
    EXPECT_EQ(checked, static_cast<int>(SignInPenalties::kAccountFreeRefusals) + 1);
    // The owner from a new address, every 5 s: told to wait once, then in.
    auto first = p.try_turn("192.0.2.80:1", "bob");
    ASSERT_TRUE(std::holds_alternative<SignInPenalties::Refusal>(first));
    EXPECT_TRUE(std::get<SignInPenalties::Refusal>(first).account);
    for (int i = 0; i < 50; ++i) guess();
    EXPECT_EQ(attempt(p, "192.0.2.80:2", true, "bob"), std::nullopt);
    EXPECT_EQ(checked, static_cast<int>(SignInPenalties::kAccountFreeRefusals) + 1);
    // A try that follows one long ago is a first one again.
    EXPECT_TRUE(attempt(p, "192.0.2.81:1", true, "bob").has_value());
    clock.advance(SignInPenalties::kAskRemembered + 1s);
    EXPECT_TRUE(attempt(p, "192.0.2.81:1", true, "bob").has_value());
}

// A guesser that tries every address twice is checked at the account's pace: no more passwords
// in two minutes than before, the ten free ones included.
TEST(SignInPenalties, GuessesThatTryAgainAreCheckedAtTheAccountsPace) {
    ManualClock clock;
    SignInPenalties p(clock);
    int checked = 0;
    const auto end = clock.steady_now() + 120s;
    for (std::size_t i = 0; clock.steady_now() < end; ++i) {
        for (int again = 0; again < 2; ++again) {
            if (!attempt(p, fresh_address(i), false, "bob")) ++checked;
            clock.advance(50ms);
        }
    }
    EXPECT_GE(checked, 16);
    EXPECT_LE(checked, 18);
}

// A crowd of new addresses, one wrong password or one busy answer each, does not push out an
// address that waits; a table full of waiting addresses turns a new one away rather than
// forget one of them.
TEST(SignInPenalties, AWaitingAddressIsNotForgottenWhenTheTableFills) {
    ManualClock clock;
    SignInPenalties p(clock);
    const char* penalised = "203.0.113.50:1";
    for (int i = 0; i < 12; ++i) {
        (void)attempt(p, penalised, false);
        clock.advance(61s);
    }
    (void)attempt(p, penalised, false);  // waits a minute from here
    for (std::size_t i = 0; i < 24'000; ++i) {
        auto t = p.try_turn(fresh_address(i));
        std::get<SignInTurn>(t).busy();
    }
    EXPECT_EQ(p.remembered(), 1u);
    for (std::size_t i = 0; i < 24'000; ++i) {
        (void)attempt(p, fresh_address(i), false);
        clock.advance(1ms);
    }
    EXPECT_LE(p.remembered(), SignInPenalties::kMostAddresses);
    EXPECT_EQ(attempt(p, penalised, true), 60u - 24u);

    SignInPenalties full(clock);
    EXPECT_EQ(attempt(full, "198.51.100.4:1", true, "ann"), std::nullopt);  // an address ann knows
    for (std::size_t i = 0; i < SignInPenalties::kMostAddresses; ++i)
        for (std::uint32_t r = 0; r <= SignInPenalties::kFreeRefusals; ++r) (void)attempt(full, fresh_address(i), false);
    auto turned = full.try_turn("192.0.2.90:1");
    ASSERT_TRUE(std::holds_alternative<SignInPenalties::Refusal>(turned));
    EXPECT_TRUE(full.try_turn(fresh_address(0)).index() == 1);  // still waits
    // The owner's own computer still goes in.
    EXPECT_EQ(attempt(full, "198.51.100.4:1", true, "ann"), std::nullopt);
    clock.advance(1s);
    EXPECT_TRUE(std::holds_alternative<SignInTurn>(full.try_turn("192.0.2.90:1")));
}

}  // namespace
}  // namespace ostrel::accounts
