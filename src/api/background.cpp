/*
 * Runs queued jobs one at a time on a single worker thread. Callers push a key and a job; the
 * worker takes jobs from the front in order and runs each with the lock released, so pushing never
 * waits for a job to finish. The queue, the set of waiting keys and the two flags are shared under
 * one lock.
 */
#include "api/background.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/log.h"

namespace ostrel::api {

struct AfterRunQueue::Inner {
    std::size_t limit;
    std::mutex lock;  // "after-run lock"
    std::condition_variable ready;
    std::condition_variable idle;
    std::deque<std::pair<std::string, std::function<void()>>> queue;
    std::set<std::string, std::less<>> waiting;
    bool busy = false;
    bool closed = false;
    std::thread worker;

    void run() {
        std::unique_lock held(lock);
        for (;;) {
            ready.wait(held, [&] { return closed || !queue.empty(); });
            // An empty queue here means it was closed, so jobs still waiting at closing are run
            // before the worker ends.
            if (queue.empty()) return;
            auto [key, work] = std::move(queue.front());
            queue.pop_front();
            // The key is freed before the job runs, so the same key can be queued again while its
            // job is under way.
            waiting.erase(key);
            // Set before unlocking; otherwise wait_idle could see an empty queue and report idle
            // while the job still runs.
            busy = true;
            held.unlock();
            try {
                work();
            } catch (const std::exception& e) {
                log_target("ostrel_store::api")->warn("work left after a run ended early: {}", e.what());
            } catch (...) {
                log_target("ostrel_store::api")->warn("work left after a run ended early");
            }
            held.lock();
            busy = false;
            if (queue.empty()) idle.notify_all();
        }
    }
};

AfterRunQueue::AfterRunQueue(std::size_t limit) : inner_(new Inner) {
    inner_->limit = limit;
    inner_->worker = std::thread([i = inner_] { i->run(); });
}

AfterRunQueue::~AfterRunQueue() {
    {
        std::lock_guard held(inner_->lock);
        inner_->closed = true;
    }
    inner_->ready.notify_all();
    inner_->worker.join();
    delete inner_;
}

bool AfterRunQueue::push(std::string key, std::function<void()> work) {
    {
        std::lock_guard held(inner_->lock);
        if (inner_->closed || inner_->queue.size() >= inner_->limit || inner_->waiting.contains(key)) return false;
        inner_->waiting.insert(key);
        inner_->queue.emplace_back(std::move(key), std::move(work));
    }
    inner_->ready.notify_one();
    return true;
}

bool AfterRunQueue::wait_idle(std::chrono::milliseconds within) {
    std::unique_lock held(inner_->lock);
    return inner_->idle.wait_for(held, within, [&] { return inner_->queue.empty() && !inner_->busy; });
}

// The running job has already left the queue, so 64 more can wait behind it.
AfterRunQueue& after_run_queue() {
    // Never destroyed: its worker may be measuring when the process ends.
    static AfterRunQueue* queue = new AfterRunQueue(64);
    return *queue;
}

std::string job_failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "the job ended without an answer";
    }
}

}  // namespace ostrel::api
