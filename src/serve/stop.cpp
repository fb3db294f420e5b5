#include "serve/stop.h"

#include <atomic>

#include "base/log.h"
#include "serve/state.h"

namespace ostrel::serve {

void StopSignal::raise() {
    std::map<Id, std::function<void()>> waiting;
    {
        std::lock_guard lock(lock_);
        if (raised_) return;
        raised_ = true;
        waiting.swap(waiters_);
    }
    for (auto& [id, fn] : waiting) fn();
}

bool StopSignal::raised() const {
    std::lock_guard lock(lock_);
    return raised_;
}

StopSignal::Id StopSignal::on_raised(std::function<void()> fn) {
    {
        std::lock_guard lock(lock_);
        if (!raised_) {
            Id id = next_++;
            waiters_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void StopSignal::forget(Id id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(lock_);
    if (auto it = waiters_.find(id); it != waiters_.end()) {
        dropped = std::move(it->second);
        waiters_.erase(it);
    }
}

http::Task<void> wait_for_stop(std::shared_ptr<StopSignal> signal) {
    co_await http::Callback<bool>([signal](std::function<void(bool)> done) {
        signal->on_raised([done = std::move(done)] { done(true); });
    });
}

http::Task<bool> sleep_or_stop(std::shared_ptr<StopSignal> signal, std::chrono::milliseconds pause) {
    http::Executor* ex = http::current_executor();
    if (ex == nullptr) {  // no runtime (tests): look once, then pause
        if (signal->raised()) co_return true;
        co_await http::sleep_for(pause);
        co_return signal->raised();
    }
    struct Race {
        std::atomic<bool> settled{false};
        std::function<void(bool)> done;
        StopSignal::Id id = 0;
    };
    auto race = std::make_shared<Race>();
    bool stopped = co_await http::Callback<bool>([race, signal, ex, pause](std::function<void(bool)> done) {
        race->done = std::move(done);
        // The first of the two to settle answers; the other finds it settled.
        auto settle = [race](bool stop) {
            if (!race->settled.exchange(true)) race->done(stop);
        };
        race->id = signal->on_raised([settle] { settle(true); });
        ex->after(pause, [settle] { settle(false); });
    });
    signal->forget(race->id);
    co_return stopped;
}

http::Task<void> shutdown_signal(std::shared_ptr<StopSignal> signal) {
    co_await wait_for_stop(signal);
    stopping_flag.store(true, std::memory_order_relaxed);
    const auto grace = std::chrono::milliseconds(kStopGraceMillis);
    log_target("serve")->info(
        "stopping - telling every computer that asks to come back in a minute, for {} seconds, then finishing "
        "what is in flight",
        std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    co_await http::sleep_for(grace);
}

}  // namespace ostrel::serve
