#pragma once
// Work a request leaves behind once it is answered (measuring what an account's runs occupy),
// done by one worker thread from a bounded queue: a burst of runs never starts a thread each,
// and work already waiting under the same key is not queued twice.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace ostrel::api {

class AfterRunQueue {
public:
    explicit AfterRunQueue(std::size_t limit);
    AfterRunQueue(const AfterRunQueue&) = delete;
    AfterRunQueue& operator=(const AfterRunQueue&) = delete;
    ~AfterRunQueue();

    // False when the queue is full or work of this key waits already; nothing is queued then.
    bool push(std::string key, std::function<void()> work);
    // Whether the queue emptied and the worker went idle within the time; for tests.
    [[nodiscard]] bool wait_idle(std::chrono::milliseconds within);

private:
    struct Inner;
    Inner* inner_;
};

// The process-wide queue, its worker started on first use and left to end with the process.
[[nodiscard]] AfterRunQueue& after_run_queue();

// The text of what a blocking job threw, answered as its 500.
[[nodiscard]] std::string job_failure_text(const std::exception_ptr& e);

}  // namespace ostrel::api
