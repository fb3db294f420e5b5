#pragma once
// The clock that rules depending on time read, so that tests can set it. The wall clock gives
// moments since 1970 (it can be set back); the steady clock measures spans and never goes back.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace ostrel {

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;

    // Whole seconds since 1970-01-01 00:00 UTC, rounded down; negative before 1970.
    [[nodiscard]] std::int64_t seconds_since_1970() const {
        auto since = wall_now().time_since_epoch();
        return std::chrono::floor<std::chrono::seconds>(since).count();
    }
};

// The machine's own clocks.
class SystemClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::now();
    }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
    // One for the whole program.
    [[nodiscard]] static const SystemClock& instance() {
        static const SystemClock clock;
        return clock;
    }
};

// A clock that moves only when told, for tests. `advance` moves both clocks together; `set`
// moves the wall clock alone (as an operator setting the time would).
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t seconds_since_1970 = 1'700'000'000)
        : wall_(std::chrono::system_clock::time_point{} + std::chrono::seconds(seconds_since_1970)) {}

    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    void set(std::int64_t seconds_since_1970) {
        std::lock_guard lock(mutex_);
        wall_ = std::chrono::system_clock::time_point{} + std::chrono::seconds(seconds_since_1970);
    }
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> d) {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

}  // namespace ostrel
