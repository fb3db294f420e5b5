#pragma once
// Admission by counting permits that are tried and never waited for: a check that finds
// none free is turned away at once, and a taken permit goes back when its holder is dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

class Permits;

// One taken permit, given back when it is dropped.
class Permit {
public:
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            release();
            owner_ = std::exchange(o.owner_, nullptr);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

private:
    friend class Permits;
    explicit Permit(Permits* owner) : owner_(owner) {}
    void release();
    Permits* owner_;
};

class Permits {
public:
    explicit Permits(std::size_t count) : free_(count) {}
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;

    // A permit when one is free; none at once otherwise.
    [[nodiscard]] std::optional<Permit> try_acquire() {
        std::size_t n = free_.load(std::memory_order_relaxed);
        while (n > 0) {
            if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return Permit(this);
        }
        return std::nullopt;
    }
    // A permit only when another stays free after it is taken.
    [[nodiscard]] std::optional<Permit> try_acquire_leaving_one() {
        std::size_t n = free_.load(std::memory_order_relaxed);
        while (n > 1) {
            if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return Permit(this);
        }
        return std::nullopt;
    }
    [[nodiscard]] std::size_t available() const { return free_.load(std::memory_order_relaxed); }

private:
    friend class Permit;
    std::atomic<std::size_t> free_;
};

// How many of something each key holds, each key up to its own most: tried, never waited for.
class KeyedCounts {
public:
    // One held by a key, given back when dropped (or by release()).
    class Held {
    public:
        Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
        Held& operator=(Held&&) = delete;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }
        void release() {
            if (auto* o = std::exchange(owner_, nullptr)) o->give(key_);
        }

    private:
        friend class KeyedCounts;
        Held(KeyedCounts* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        KeyedCounts* owner_;
        std::string key_;
    };

    KeyedCounts() = default;
    KeyedCounts(const KeyedCounts&) = delete;
    KeyedCounts& operator=(const KeyedCounts&) = delete;

    // One for `key` when it holds fewer than `most`; none at once otherwise.
    [[nodiscard]] std::optional<Held> try_take(std::string_view key, std::size_t most) {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(key);
        if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
        if (it->second >= most) return std::nullopt;
        ++it->second;
        return Held(this, std::string(key));
    }
    [[nodiscard]] std::size_t held(std::string_view key) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    void give(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (auto it = counts_.find(key); it != counts_.end() && --it->second == 0) counts_.erase(it);
    }
    mutable std::mutex mutex_;  // "keyed counts lock": held for the count only
    std::map<std::string, std::size_t, std::less<>> counts_;
};

// An amount (of memory) shared out in parts that are tried, never waited for: a part that does
// not fit in what is free is refused at once. A part goes back when the last copy of its share
// is dropped, on whatever thread that is; the budget must outlive every share.
class Budget {
public:
    explicit Budget(std::uint64_t total) : free_(total) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // A share of `n` when that much is free; none at once otherwise.
    [[nodiscard]] std::shared_ptr<const void> try_take(std::uint64_t n) {
        std::uint64_t have = free_.load(std::memory_order_relaxed);
        do {
            if (have < n) return nullptr;
        } while (!free_.compare_exchange_weak(have, have - n, std::memory_order_acquire, std::memory_order_relaxed));
        return std::shared_ptr<const void>(this, [n](Budget* b) { b->free_.fetch_add(n, std::memory_order_release); });
    }
    [[nodiscard]] std::uint64_t available() const { return free_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> free_;
};

inline void Permit::release() {
    if (owner_) owner_->free_.fetch_add(1, std::memory_order_release);
    owner_ = nullptr;
}

}  // namespace ostrel
