#pragma once
// Refused sign-ins cost the caller. Each client address (an IPv6 address by its /64, which one
// machine is usually given whole) has at most one password checked at a time, and after a few
// refused passwords it waits, twice as long after each further refusal up to a minute, before
// the next is checked. While it waits its attempts are turned away at once, without a hash,
// so a flood from one address neither takes the store's password permits nor slows anyone
// else's sign-in. A right password clears the address's record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/clock.h"

namespace ostrel::accounts {

class SignInPenalties;

// The address's turn to have a password checked; given back when dropped.
class SignInTurn {
public:
    SignInTurn(SignInTurn&& o) noexcept;
    SignInTurn& operator=(SignInTurn&&) = delete;
    SignInTurn(const SignInTurn&) = delete;
    SignInTurn& operator=(const SignInTurn&) = delete;
    ~SignInTurn();

    void refused();    // the password was wrong: the address comes nearer to waiting
    void signed_in();  // the password was right: the address's record is cleared

private:
    friend class SignInPenalties;
    SignInTurn(SignInPenalties* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    SignInPenalties* owner_;
    std::string key_;
};

class SignInPenalties {
public:
    // Refusals an address may have before it waits, and the longest wait.
    static constexpr std::uint32_t kFreeRefusals = 5;
    static constexpr std::chrono::seconds kLongestWait{60};
    // A record without a refusal for this long is forgotten.
    static constexpr std::chrono::minutes kForgetAfter{15};
    // At most this many addresses are remembered; the stalest go first.
    static constexpr std::size_t kMostAddresses = 20'000;

    explicit SignInPenalties(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
    SignInPenalties(const SignInPenalties&) = delete;
    SignInPenalties& operator=(const SignInPenalties&) = delete;

    struct Refusal {
        std::uint64_t wait_seconds = 0;  // at least 1
        bool checking = false;           // another of the address's passwords is being checked
    };
    // The address's turn, or how long it must wait: it is waiting out its refusals, or another
    // of its passwords is being checked now.
    [[nodiscard]] std::variant<SignInTurn, Refusal> try_turn(std::string_view peer);

    // The address a peer ("ip:port", "[v6]:port") is counted under; the text itself when it is
    // not an address.
    [[nodiscard]] static std::string address_key(std::string_view peer);
    // How many addresses have a record now.
    [[nodiscard]] std::size_t remembered() const;

private:
    friend class SignInTurn;
    struct Record {
        std::uint32_t refusals = 0;
        bool checking = false;
        std::chrono::steady_clock::time_point last_refusal{};
        std::chrono::steady_clock::time_point free_at{};  // no check before this
    };
    void finish(const std::string& key, int outcome);  // -1 refused, 0 none, 1 signed in
    void make_room(std::chrono::steady_clock::time_point now);

    const Clock& clock_;
    mutable std::mutex mutex_;  // "sign-in penalties lock": held for map work only, never over a hash
    std::unordered_map<std::string, Record> records_;
};

}  // namespace ostrel::accounts
