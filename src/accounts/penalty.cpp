#include "accounts/penalty.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "text/socket_addr.h"

namespace ostrel::accounts {

SignInTurn::SignInTurn(SignInTurn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}

SignInTurn::~SignInTurn() {
    if (owner_) owner_->finish(key_, 0);
}

void SignInTurn::refused() {
    if (auto* o = std::exchange(owner_, nullptr)) o->finish(key_, -1);
}

void SignInTurn::signed_in() {
    if (auto* o = std::exchange(owner_, nullptr)) o->finish(key_, 1);
}

std::string SignInPenalties::address_key(std::string_view peer) {
    auto addr = text::parse_socket_addr(peer);
    if (!addr) return std::string(peer);
    if (!addr->v6) return addr->ip_text();
    text::SocketAddr prefix = *addr;
    std::fill(prefix.ip.begin() + 8, prefix.ip.end(), std::uint8_t{0});
    prefix.scope_id = 0;
    return prefix.ip_text() + "/64";
}

std::variant<SignInTurn, SignInPenalties::Refusal> SignInPenalties::try_turn(std::string_view peer) {
    std::string key = address_key(peer);
    const auto now = clock_.steady_now();
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) {
        if (records_.size() >= kMostAddresses) make_room(now);
        it = records_.emplace(key, Record{}).first;
    }
    Record& r = it->second;
    if (r.checking) return Refusal{1, true};
    if (now < r.free_at) {
        auto left = std::chrono::ceil<std::chrono::seconds>(r.free_at - now).count();
        return Refusal{static_cast<std::uint64_t>(std::max<std::int64_t>(1, left))};
    }
    r.checking = true;
    return SignInTurn(this, std::move(key));
}

void SignInPenalties::finish(const std::string& key, int outcome) {
    const auto now = clock_.steady_now();
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return;
    Record& r = it->second;
    r.checking = false;
    if (outcome > 0 || (outcome == 0 && r.refusals == 0)) {
        records_.erase(it);
        return;
    }
    if (outcome < 0) {
        if (now - r.last_refusal > kForgetAfter) r.refusals = 0;
        r.refusals = r.refusals + 1;
        r.last_refusal = now;
        if (r.refusals > kFreeRefusals) {
            const std::uint32_t over = std::min<std::uint32_t>(r.refusals - kFreeRefusals - 1, 6);
            auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1u << over), kLongestWait);
            r.free_at = now + wait;
        }
    }
}

std::size_t SignInPenalties::remembered() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

// Forgets what has aged out; when that is not enough, the half refused longest ago.
void SignInPenalties::make_room(std::chrono::steady_clock::time_point now) {
    std::erase_if(records_, [&](const auto& kv) {
        return !kv.second.checking && now - kv.second.last_refusal > kForgetAfter && now >= kv.second.free_at;
    });
    if (records_.size() < kMostAddresses) return;
    std::vector<std::chrono::steady_clock::time_point> times;
    times.reserve(records_.size());
    for (const auto& [k, r] : records_) times.push_back(r.last_refusal);
    auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), mid, times.end());
    const auto cut = *mid;
    std::erase_if(records_, [&](const auto& kv) { return !kv.second.checking && kv.second.last_refusal <= cut; });
}

}  // namespace ostrel::accounts
