#pragma once
// Refused sign-ins cost the caller, and guessing stays bounded however it is spread.
//
// 1. Each client address (IPv4 and IPv4-mapped IPv6 by the IPv4 address, other IPv6 by its
//    /64, which one machine is usually given whole) has at most one password checked at a
//    time. After a few refusals it waits, twice as long after each further one up to a minute,
//    and while it waits its attempts are turned away at once, without a hash.
// 2. A refusal counts for the address and for the account name tried. A sign-in turned away
//    for want of a password permit counts for the address as a try.
// 3. A right password clears only what the address tried on that account: one account's
//    password does not buy guesses at another's.
// 4. An account refused many times lately, from any addresses, waits too; but the few
//    addresses that signed in to it before are still let in, so a flood spread over many
//    addresses neither guesses on unbounded nor shuts out the account's own computers. While
//    it waits, an address it does not know has a password checked only on a try that follows
//    an earlier one of its own: guesses spread one to an address get no further checks, and a
//    new computer of the owner's that tries again gets in once the account's wait is over.
// 6. The table of addresses is bounded, but an address that waits is never forgotten while it
//    waits, and a try turned away for want of a permit makes no record of its own, so a crowd
//    of one-try addresses cannot push a penalised address out.
// 5. While sign-ins are being turned away for want of a permit, a caller unknown to the
//    account it names may not take the last free permit: that one is kept for known addresses.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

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

    void refused();    // the password was wrong: the address and the account come nearer to waiting
    void signed_in();  // the password was right: the address's tries on this account are cleared
    void busy();       // no password permit was free: a try for the address all the same

    // The address signed in to this account before.
    [[nodiscard]] bool known() const { return known_; }
    // Whether this check may take the last free password permit (rule 5).
    [[nodiscard]] bool may_take_last_permit() const { return known_ || !flooded_; }

private:
    friend class SignInPenalties;
    SignInTurn(SignInPenalties* owner, std::string address, std::string account, bool known, bool flooded)
        : owner_(owner), address_(std::move(address)), account_(std::move(account)), known_(known),
          flooded_(flooded) {}
    SignInPenalties* owner_;
    std::string address_;
    std::string account_;
    bool known_;
    bool flooded_;
};

class SignInPenalties {
public:
    // Refusals an address may have before it waits, and the longest wait.
    static constexpr std::uint32_t kFreeRefusals = 5;
    static constexpr std::chrono::seconds kLongestWait{60};
    // Refusals an account may have, from all addresses together, before unknown addresses wait.
    static constexpr std::uint32_t kAccountFreeRefusals = 10;
    // The addresses remembered per account as having signed in to it.
    static constexpr std::size_t kKnownAddresses = 8;
    // The accounts an address's tries are told apart for; tries on more go to none of them.
    static constexpr std::size_t kAccountsPerAddress = 8;
    // A record without a refusal for this long is forgotten.
    static constexpr std::chrono::minutes kForgetAfter{15};
    // How long a try turned away while the account waits counts as the address's earlier try.
    static constexpr std::chrono::minutes kAskRemembered{2};
    // For this long after a sign-in was turned away for want of a permit, rule 5 holds.
    static constexpr std::chrono::seconds kFloodLasts{30};
    // At most this many addresses, and this many account names, are remembered; the stalest
    // of those not waiting go first.
    static constexpr std::size_t kMostAddresses = 20'000;
    static constexpr std::size_t kMostAccounts = 20'000;

    explicit SignInPenalties(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
    SignInPenalties(const SignInPenalties&) = delete;
    SignInPenalties& operator=(const SignInPenalties&) = delete;

    struct Refusal {
        std::uint64_t wait_seconds = 0;  // at least 1
        bool checking = false;           // another of the address's passwords is being checked
        bool account = false;            // the account waits out refusals from elsewhere
    };
    // The address's turn to have a password of `account` (its folder, lowered) checked, or how
    // long it must wait.
    [[nodiscard]] std::variant<SignInTurn, Refusal> try_turn(std::string_view peer, std::string_view account = {});

    // The address a peer ("ip:port", "[v6]:port") is counted under; the text itself when it is
    // not an address.
    [[nodiscard]] static std::string address_key(std::string_view peer);
    // How many addresses have a record now.
    [[nodiscard]] std::size_t remembered() const;

private:
    friend class SignInTurn;
    using Instant = std::chrono::steady_clock::time_point;
    struct Wait {
        std::uint32_t refusals = 0;
        Instant last_refusal{};
        Instant free_at{};  // no check before this
        void refuse(Instant now, std::uint32_t free);
    };
    struct AddressRecord {
        Wait wait;
        bool checking = false;
        Instant heard{};  // the last try
        std::vector<std::pair<std::string, std::uint32_t>> by_account;  // tries counted per account
        std::vector<std::pair<std::string, Instant>> asked;  // turned away as the account waited, last
        [[nodiscard]] bool waiting(Instant now) const { return checking || now < wait.free_at; }
    };
    struct AccountRecord {
        Wait wait;
        std::vector<std::pair<std::string, Instant>> known;  // newest last
    };
    enum class Outcome { none, refused, signed_in, busy };
    void finish(const SignInTurn& turn, Outcome outcome);
    // The address's record, made when there is room; none when every record waits.
    AddressRecord* record_of(const std::string& key, Instant now);
    [[nodiscard]] bool make_room(Instant now);
    void make_account_room(Instant now);

    const Clock& clock_;
    mutable std::mutex mutex_;  // "sign-in penalties lock": held for map work only, never over a hash
    std::unordered_map<std::string, AddressRecord> records_;
    std::unordered_map<std::string, AccountRecord> accounts_;
    Instant last_busy_{};
    bool busy_seen_ = false;
};

}  // namespace ostrel::accounts
