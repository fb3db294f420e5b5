#include "store/gate.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace ostrel {

namespace detail {

// This process's waiters for one account's gate.
struct GateQueue {
    std::mutex mutex;
    std::condition_variable freed;
    bool taken = false;  // by a thread of this process
};

}  // namespace detail

namespace {

// One queue per account folder for the life of the process: a handful of bytes an account.
std::shared_ptr<detail::GateQueue> queue_of(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<detail::GateQueue>, std::less<>> queues;
    std::lock_guard held(mutex);
    auto& q = queues[folder.lexically_normal().string()];
    if (!q) q = std::make_shared<detail::GateQueue>();
    return q;
}

void let_go(detail::GateQueue& q) {
    {
        std::lock_guard held(q.mutex);
        q.taken = false;
    }
    q.freed.notify_one();
}

StoreError held_for(std::chrono::milliseconds wait) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return StoreError::gate_held(
        fmt::format("this account is held by something else - a run being recorded, or a collection "
                    "under way - and has been for {} seconds; try again shortly",
                    seconds));
}

}  // namespace

AccountGate::AccountGate(platform::FileLock lock, std::shared_ptr<detail::GateQueue> queue)
    : lock_(std::move(lock)), queue_(std::move(queue)) {}

AccountGate& AccountGate::operator=(AccountGate&& o) noexcept {
    if (this != &o) {
        release();
        lock_ = std::move(o.lock_);
        queue_ = std::move(o.queue_);
    }
    return *this;
}

void AccountGate::release() {
    // The file lock goes first, so that the next waiter of this process finds it free.
    lock_.release();
    if (auto q = std::move(queue_)) let_go(*q);
}

StoreResult<AccountGate> take_gate(const std::filesystem::path& account_folder,
                                   std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto queue = queue_of(account_folder);
    {
        std::unique_lock held(queue->mutex);
        if (!queue->freed.wait_until(held, deadline, [&] { return !queue->taken; }))
            return store_fail(held_for(wait));
        queue->taken = true;
    }
    // First in this process's line: wait for other processes (and other handles) in the kernel.
    auto lock = platform::FileLock::lock_until(account_folder / "gate", deadline);
    if (!lock) {
        let_go(*queue);
        if (platform::FileLock::is_held(lock.error())) return store_fail(held_for(wait));
        return io_fail(lock.error());
    }
    return AccountGate(std::move(*lock), std::move(queue));
}

}  // namespace ostrel
