#include "serve/stop.h"

#include <algorithm>

#include "base/log.h"
#include "platform/readiness.h"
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

namespace {

// The raiser may be any thread (the console's, the settings page's); a waiter goes on on an
// io thread of the runtime it waited on, never inside the raiser's call.
std::function<void()> on_runtime(http::Executor* ex, std::function<void()> fn) {
    if (ex == nullptr) return fn;
    return [ex, fn = std::move(fn)] { ex->post(fn); };
}

// Made outside the coroutine: g++ 12 can destroy twice what a lambda made inside a coroutine
// body captured by value, and with it a reference count.
http::Callback<bool> raised_callback(std::shared_ptr<StopSignal> signal, http::Executor* ex) {
    return http::Callback<bool>([signal, ex](std::function<void(bool)> done) {
        signal->on_raised(on_runtime(ex, [done = std::move(done)] { done(true); }));
    });
}

}  // namespace

http::Task<void> wait_for_stop(std::shared_ptr<StopSignal> signal) {
    auto raised = raised_callback(std::move(signal), http::current_executor());
    co_await raised;
}

http::Task<bool> sleep_or_stop(std::shared_ptr<StopSignal> signal, std::chrono::milliseconds pause) {
    // Looked at in short steps: a stop is taken within one step, and nothing is left waiting
    // on the signal or a timer once the pause has been decided.
    constexpr std::chrono::milliseconds kStep{100};
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (signal->raised()) co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) co_return false;
        co_await http::sleep_for(
            std::min(kStep, std::chrono::ceil<std::chrono::milliseconds>(end - now)));
    }
}

http::Task<void> shutdown_signal(std::shared_ptr<StopSignal> signal) {
    co_await wait_for_stop(signal);
    stopping_flag.store(true, std::memory_order_relaxed);
    const auto grace = std::chrono::milliseconds(kStopGraceMillis);
    log_target("ostrel_store::serve")->info(
        "stopping - telling every computer that asks to come back in a minute, for {} seconds, then finishing "
        "what is in flight",
        std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    platform::tell_stopping();
    co_await http::sleep_for(grace);
}

}  // namespace ostrel::serve
