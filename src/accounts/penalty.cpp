/*
 * Decides whether a client address may have a password checked now, and counts how each check
 * ended. try_turn looks at the address first and the account second, then hands out a SignInTurn
 * that marks the address as checking. The caller does its hashing with no lock held and reports on
 * the turn, which leads to finish, where the counts change. Both tables and the time of the last
 * busy outcome are shared under one mutex, and the penalties object must outlive its turns because
 * they point back to it.
 */
#include "accounts/penalty.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "text/socket_addr.h"

namespace ostrel::accounts {

// Emptying the source's owner keeps one turn from being finished twice. try_turn depends on it
// too: its moved-from temporary dies while the mutex is held, and a call to finish from there
// would lock that mutex again.
SignInTurn::SignInTurn(SignInTurn&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), address_(std::move(o.address_)), account_(std::move(o.account_)),
      known_(o.known_), flooded_(o.flooded_) {}

// A turn dropped without a report, as when an exception passes, still frees the address but counts
// nothing. After a report the owner is null and this does nothing.
SignInTurn::~SignInTurn() {
    if (auto* o = std::exchange(owner_, nullptr)) o->finish(*this, SignInPenalties::Outcome::none);
}

void SignInTurn::refused() {
    if (auto* o = std::exchange(owner_, nullptr)) o->finish(*this, SignInPenalties::Outcome::refused);
}

void SignInTurn::signed_in() {
    if (auto* o = std::exchange(owner_, nullptr)) o->finish(*this, SignInPenalties::Outcome::signed_in);
}

void SignInTurn::busy() {
    if (auto* o = std::exchange(owner_, nullptr)) o->finish(*this, SignInPenalties::Outcome::busy);
}

std::string SignInPenalties::address_key(std::string_view peer) {
    auto addr = text::parse_socket_addr(peer);
    if (!addr) return std::string(peer);
    if (!addr->v6) return addr->ip_text();
    // An IPv4 client on a dual-stack listener is seen as ::ffff:a.b.c.d: it is that IPv4 address.
    const auto& ip = addr->ip;
    if (std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
        ip[11] == 0xff)
        return text::SocketAddr::v4_of(ip[12], ip[13], ip[14], ip[15], 0).ip_text();
    // Keeps the first 8 of the 16 bytes and drops the scope, so that every address of one /64
    // gives the same key.
    text::SocketAddr prefix = *addr;
    std::fill(prefix.ip.begin() + 8, prefix.ip.end(), std::uint8_t{0});
    prefix.scope_id = 0;
    return prefix.ip_text() + "/64";
}

void SignInPenalties::Wait::refuse(Instant now, std::uint32_t free) {
    if (now - last_refusal > kForgetAfter) refusals = 0;
    refusals = refusals + 1;
    last_refusal = now;
    // With 5 free, the 6th refusal waits 1 second, the 7th 2 and the 11th 32; the 12th would give
    // 64 and is cut to 60. Holding the exponent at 6 keeps the shift in range however high the
    // count goes.
    if (refusals > free) {
        const std::uint32_t over = std::min<std::uint32_t>(refusals - free - 1, 6);
        free_at = now + std::min<std::chrono::seconds>(std::chrono::seconds(1u << over), kLongestWait);
    }
}

namespace {

// Rounds up, so that a caller who waits as long as told is not early. The floor of 1 also covers a
// wait already over, which comes in as a negative duration.
std::uint64_t seconds_left(std::chrono::steady_clock::duration d) {
    auto left = std::chrono::ceil<std::chrono::seconds>(d).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, left));
}

}  // namespace

std::variant<SignInTurn, SignInPenalties::Refusal> SignInPenalties::try_turn(std::string_view peer,
                                                                            std::string_view account) {
    std::string key = address_key(peer);
    const auto now = clock_.steady_now();
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(key); it != records_.end()) {
        const AddressRecord& r = it->second;
        if (r.checking) return Refusal{1, true};
        if (now < r.wait.free_at) return Refusal{seconds_left(r.wait.free_at - now)};
    }
    bool known = false;
    if (!account.empty()) {
        if (auto a = accounts_.find(std::string(account)); a != accounts_.end()) {
            const AccountRecord& acc = a->second;
            known = std::any_of(acc.known.begin(), acc.known.end(), [&](const auto& k) { return k.first == key; });
            // The count, not free_at, puts the account in this state: it lasts until 15 minutes
            // pass without a refusal, even between waits.
            if (!known && acc.wait.refusals > kAccountFreeRefusals && now - acc.wait.last_refusal <= kForgetAfter) {
                // The account waits: only a try that follows one of the address's own is checked,
                // and only once the account's wait is over.
                bool asked_before = false;
                if (AddressRecord* r = record_of(key, now)) {
                    r->heard = now;
                    auto& asked = r->asked;
                    std::erase_if(asked, [&](const auto& e) { return now - e.second > kAskRemembered; });
                    auto e = std::find_if(asked.begin(), asked.end(), [&](const auto& x) { return x.first == account; });
                    asked_before = e != asked.end();
                    if (asked_before) e->second = now;
                    else if (asked.size() < kAccountsPerAddress) asked.emplace_back(std::string(account), now);
                }
                // The try was noted above even when it is refused here, so the same address asking
                // again within 2 minutes passes once free_at is reached.
                if (!asked_before || now < acc.wait.free_at)
                    return Refusal{seconds_left(acc.wait.free_at - now), false, true};
            }
        }
    }
    // When every address remembered waits, none is forgotten for this one, which waits too;
    // but an address the account knows goes in, unrecorded.
    AddressRecord* r = record_of(key, now);
    if (!r && !known) return Refusal{1};
    if (r) {
        r->checking = true;
        r->heard = now;
    }
    // busy_seen_ is needed because last_busy_ starts at the clock's epoch, which on a steady clock
    // may be less than 30 seconds ago.
    const bool flooded = busy_seen_ && now - last_busy_ < kFloodLasts;
    return SignInTurn(this, std::move(key), std::string(account), known, flooded);
}

// The pointer is good only while the mutex is held. Adding other records does not move this one,
// but make_room may erase it later.
SignInPenalties::AddressRecord* SignInPenalties::record_of(const std::string& key, Instant now) {
    if (auto it = records_.find(key); it != records_.end()) return &it->second;
    if (records_.size() >= kMostAddresses && !make_room(now)) return nullptr;
    return &records_.emplace(key, AddressRecord{}).first->second;
}

void SignInPenalties::finish(const SignInTurn& turn, Outcome outcome) {
    const auto now = clock_.steady_now();
    std::lock_guard lock(mutex_);
    auto it = records_.find(turn.address_);
    // A known address let in while the table was full has no record to update.
    if (it == records_.end()) return;
    AddressRecord& r = it->second;
    r.checking = false;
    auto tried = std::find_if(r.by_account.begin(), r.by_account.end(),
                              [&](const auto& e) { return e.first == turn.account_; });
    const bool counted = r.wait.refusals > 0 && now - r.wait.last_refusal <= kForgetAfter;
    // A checked password answers the address's earlier try; one turned away leaves it standing.
    if (outcome == Outcome::refused || outcome == Outcome::signed_in)
        std::erase_if(r.asked, [&](const auto& e) { return e.first == turn.account_; });
    if (outcome == Outcome::busy) {
        last_busy_ = now;
        busy_seen_ = true;
    }
    switch (outcome) {
        case Outcome::none: break;
        case Outcome::busy:
            // A crowd turned away costs no hash; it counts only against an address already counted.
            if (!counted) break;
            [[fallthrough]];
        case Outcome::refused: {
            // Wait::refuse starts again from zero after the same 15 minutes, so the shares per
            // account must go with the old total; a stale share would later be subtracted from
            // refusals it was never part of.
            if (!counted) {
                r.by_account.clear();
                tried = r.by_account.end();
            }
            r.wait.refuse(now, kFreeRefusals);
            // Past 8 accounts a try still raises the address's total but belongs to no account, so
            // no right password takes it off.
            if (tried != r.by_account.end()) ++tried->second;
            else if (r.by_account.size() < kAccountsPerAddress) r.by_account.emplace_back(turn.account_, 1);
            if (outcome == Outcome::refused && !turn.account_.empty()) {
                auto a = accounts_.find(turn.account_);
                if (a == accounts_.end()) {
                    if (accounts_.size() >= kMostAccounts) make_account_room(now);
                    a = accounts_.emplace(turn.account_, AccountRecord{}).first;
                }
                a->second.wait.refuse(now, kAccountFreeRefusals);
            }
            break;
        }
        case Outcome::signed_in: {
            // With 7 refusals, 3 of them on this account, 4 remain. The account's own refusals are
            // left alone, so unknown addresses go on waiting after a known one signs in.
            if (tried != r.by_account.end()) {
                r.wait.refusals -= std::min(r.wait.refusals, tried->second);
                r.by_account.erase(tried);
            }
            if (r.wait.refusals <= kFreeRefusals) r.wait.free_at = {};
            if (!turn.account_.empty()) {
                auto a = accounts_.find(turn.account_);
                if (a == accounts_.end()) {
                    if (accounts_.size() >= kMostAccounts) make_account_room(now);
                    a = accounts_.emplace(turn.account_, AccountRecord{}).first;
                }
                auto& known = a->second.known;
                // Removing the address before adding it at the back keeps the list ordered by
                // latest sign-in, so the front is the one to drop when 8 are held.
                std::erase_if(known, [&](const auto& k) { return k.first == turn.address_; });
                if (known.size() >= kKnownAddresses) known.erase(known.begin());
                known.emplace_back(turn.address_, now);
            }
            break;
        }
    }
    // Must come last, as r refers into this record. An address with nothing counted and no earlier
    // try to remember takes up no space.
    if (r.wait.refusals == 0 && r.asked.empty()) records_.erase(it);
}

std::size_t SignInPenalties::remembered() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

// Forgets what has aged out; when that is not enough, the half heard from longest ago of those
// that do not wait. False when every record waits.
bool SignInPenalties::make_room(Instant now) {
    std::erase_if(records_, [&](const auto& kv) {
        // waiting is also true during a check, so a record whose turn is still out stays for
        // finish to find.
        const AddressRecord& r = kv.second;
        return !r.waiting(now) && now - r.wait.last_refusal > kForgetAfter && now - r.heard > kAskRemembered;
    });
    if (records_.size() < kMostAddresses) return true;
    std::vector<Instant> times;
    times.reserve(records_.size());
    for (const auto& [k, r] : records_)
        if (!r.waiting(now)) times.push_back(r.heard);
    if (times.empty()) return false;
    // The median is the cut, and times equal to it go too: of 5 different times the 3 oldest are
    // removed. Freeing about half at once keeps this full scan from running for each new address.
    auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), mid, times.end());
    const auto cut = *mid;
    std::erase_if(records_, [&](const auto& kv) { return !kv.second.waiting(now) && kv.second.heard <= cut; });
    return records_.size() < kMostAddresses;
}

// The same for account names, keeping every account some address signed in to, and every one
// that waits out refusals: names made up by a guesser never push a real account's known
// addresses out, nor end an account's wait.
void SignInPenalties::make_account_room(Instant now) {
    // Clears the aged count in place instead of erasing the record, because the addresses known to
    // the account must outlast it.
    for (auto& [name, a] : accounts_)
        if (now - a.wait.last_refusal > kForgetAfter && now >= a.wait.free_at) a.wait = Wait{};
    std::erase_if(accounts_, [](const auto& kv) { return kv.second.known.empty() && kv.second.wait.refusals == 0; });
    if (accounts_.size() < kMostAccounts) return;
    // An account above 10 refusals stays even when its current wait is over, since forgetting it
    // would give guessers a fresh count.
    auto may_go = [](const AccountRecord& a) { return a.known.empty() && a.wait.refusals <= kAccountFreeRefusals; };
    std::vector<Instant> times;
    for (const auto& [k, a] : accounts_)
        if (may_go(a)) times.push_back(a.wait.last_refusal);
    if (times.empty()) return;
    auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), mid, times.end());
    const auto cut = *mid;
    std::erase_if(accounts_, [&](const auto& kv) { return may_go(kv.second) && kv.second.wait.last_refusal <= cut; });
}

}  // namespace ostrel::accounts
