#pragma once
// Admission by counting permits that are tried and never waited for: a check that finds
// none free is turned away at once, and a taken permit goes back when its holder is dropped.

#include <atomic>
#include <cstddef>
#include <optional>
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

inline void Permit::release() {
    if (owner_) owner_->free_.fetch_add(1, std::memory_order_release);
    owner_ = nullptr;
}

}  // namespace ostrel
