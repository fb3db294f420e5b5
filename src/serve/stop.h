#pragma once
// The serve run's stop signal and the orderly stop of the client listener.
//
// Invariants:
// 1. The signal is false until a stop is asked and never goes back to false in a run;
//    raising it again changes nothing.
// 2. Every waiter is called exactly once: at its registration when the signal is already
//    raised, else when it is raised. A waiter taken back before that is never called.
// 3. The stopping flag is set when the grace begins, and only a serve run that has bound
//    its client listener clears it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "serve/http/server.h"
#include "serve/http/task.h"

namespace ostrel::serve {

class StopSignal {
public:
    using Id = std::uint64_t;
    void raise();
    [[nodiscard]] bool raised() const;
    // Calls `fn` once the signal is raised (at once when it is); the id takes it back.
    Id on_raised(std::function<void()> fn);
    void forget(Id id);

private:
    mutable std::mutex lock_;  // "stop signal lock"
    bool raised_ = false;
    Id next_ = 1;
    std::map<Id, std::function<void()>> waiters_;
};

// Completes once the signal reads true, at once if it already does.
[[nodiscard]] http::Task<void> wait_for_stop(std::shared_ptr<StopSignal> signal);

// Whichever comes first: the pause (false) or the stop (true).
[[nodiscard]] http::Task<bool> sleep_or_stop(std::shared_ptr<StopSignal> signal, std::chrono::milliseconds pause);

// The client listener's cue to stop taking connections: the stop, then the stopping flag,
// then the grace.
[[nodiscard]] http::Task<void> shutdown_signal(std::shared_ptr<StopSignal> signal);

// The drain limit of the TLS listener.
inline constexpr std::chrono::seconds kTlsDrainLimit{30};

}  // namespace ostrel::serve
