// The runtime: one io_context for each worker thread, and a pool of threads for blocking
// jobs. Every thread of both knows the runtime as its current executor, so that a coroutine
// resumed there can post blocking work and pauses.
//
// Work stays on the thread it began on: a post from an io thread goes to that thread's own
// context, and a post from a blocking job goes back to the context of the io thread that
// queued the job. A single shared context made every post wake some other thread, and the
// hand-offs cost more than small requests themselves.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io_thread.h"
#include "serve/http/server.h"

namespace ostrel::http {

namespace {

namespace asio = boost::asio;

class RuntimeImpl;

// An io context whose services can be shut down ahead of its destruction. What is left queued
// on one context can hold objects of another (a connection holds the listener, whose acceptor
// lives on the first context), so every context is shut down before any is destroyed.
class IoContext : public asio::io_context {
public:
    using asio::io_context::io_context;
    void shut_down_services() { shutdown(); }
};

// The frame of a task the runtime holds: started by hand once it is noted, and ending by
// itself, unless the runtime destroys it first.
struct HeldFrame {
    struct promise_type {
        HeldFrame get_return_object() noexcept {
            return HeldFrame{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

// The runtime and context the calling thread belongs to: an io thread's own context, or for
// a blocking job the context of the io thread that queued it. Null elsewhere.
struct Home {
    const RuntimeImpl* runtime = nullptr;
    asio::io_context* io = nullptr;
};
thread_local Home tl_home;

class RuntimeImpl final : public Runtime {
    struct Job {
        std::function<void()> fn;
        asio::io_context* home = nullptr;
    };

public:
    RuntimeImpl(std::size_t io_threads, std::size_t blocking_threads) {
        if (io_threads == 0) io_threads = std::max(1u, std::thread::hardware_concurrency());
        if (blocking_threads == 0) blocking_threads = 1;
        for (std::size_t i = 0; i < io_threads; ++i) {
            // Each context is run by exactly one thread.
            ios_.push_back(std::make_unique<IoContext>(1));
            guards_.push_back(asio::make_work_guard(*ios_.back()));
        }
        for (std::size_t i = 0; i < blocking_threads; ++i)
            pool_.emplace_back([this] {
                set_current_executor(this);
                pool_loop();
            });
        for (std::size_t i = 0; i < io_threads; ++i)
            io_threads_.emplace_back([this, io = ios_[i].get()] {
                set_current_executor(this);
                base::mark_io_thread(true);
                tl_home = Home{this, io};
                io->run();
            });
    }
    ~RuntimeImpl() override {
        shut_down();
        for (auto& io : ios_) io->shut_down_services();
        // With no thread left to resume them and nothing queued that could, the tasks still
        // waiting are unwound; what they hold (a server, whose acceptor lives on a context)
        // goes while every context still exists.
        std::map<std::uint64_t, std::coroutine_handle<>> waiting;
        {
            std::lock_guard lock(held_mutex_);
            waiting.swap(held_);
        }
        for (auto& [id, frame] : waiting) frame.destroy();
    }

    void post(std::function<void()> fn) override { asio::post(home(), std::move(fn)); }

    void post_blocking(std::function<void()> fn) override {
        if (GatheredBlocking::hold(this, fn)) return;
        asio::io_context* from = tl_home.runtime == this ? tl_home.io : nullptr;
        bool wake = false;
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(Job{std::move(fn), from});
            // At most one sleeper is woken at a time; it wakes the next if work is left. A wake
            // for every job cost an io thread most of its time under many small reads.
            wake = idle_ > 0 && !waking_;
            if (wake) waking_ = true;
        }
        if (wake) jobs_ready_.notify_one();
    }

    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto timer = std::make_shared<asio::steady_timer>(home(), delay);
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
    }

    void start_held(Task<void> task, std::function<void(std::exception_ptr)> done) override {
        HeldFrame frame;
        {
            // Noted before it first runs, so an end at its first step finds it noted.
            std::lock_guard lock(held_mutex_);
            const std::uint64_t id = ++held_ids_;
            frame = run_held(*this, id, std::move(task), std::move(done));
            held_.emplace(id, frame.handle);
        }
        frame.handle.resume();
    }

    void shut_down() override {
        std::lock_guard once(shut_mutex_);
        if (shut_) return;
        shut_ = true;
        {
            std::lock_guard lock(jobs_mutex_);
            stopping_ = true;
        }
        jobs_ready_.notify_all();
        for (auto& t : pool_) t.join();
        for (auto& g : guards_) g.reset();
        for (auto& io : ios_) io->stop();
        for (auto& t : io_threads_) t.join();
    }

    void* native_io_context() override { return ios_.front().get(); }
    void* next_io_context() override { return ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()].get(); }

private:
    static HeldFrame run_held(RuntimeImpl& rt, std::uint64_t id, Task<void> task,
                              std::function<void(std::exception_ptr)> done) {
        std::exception_ptr error;
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(rt.held_mutex_);
            rt.held_.erase(id);
        }
        done(error);
    }

    // The context a post from the calling thread goes to.
    asio::io_context& home() {
        if (tl_home.runtime == this && tl_home.io) return *tl_home.io;
        return *static_cast<asio::io_context*>(next_io_context());
    }

    void pool_loop() {
        for (;;) {
            Job job;
            bool wake = false;
            {
                std::unique_lock lock(jobs_mutex_);
                while (!stopping_ && jobs_.empty()) {
                    ++idle_;
                    jobs_ready_.wait(lock);
                    --idle_;
                }
                if (jobs_.empty()) return;  // stopping, and nothing left to do
                job = std::move(jobs_.front());
                jobs_.pop_front();
                // The woken one is up: pass the wake on while jobs wait and others sleep.
                waking_ = !jobs_.empty() && idle_ > 0;
                wake = waking_;
            }
            if (wake) jobs_ready_.notify_one();
            tl_home = Home{this, job.home};
            job.fn();
            tl_home = Home{};
        }
    }

    std::vector<std::unique_ptr<IoContext>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::thread> io_threads_;
    std::vector<std::thread> pool_;
    std::mutex jobs_mutex_;  // the blocking jobs' queue
    std::condition_variable jobs_ready_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;  // pool threads waiting for a job
    bool waking_ = false;   // one of them was woken and has not taken a job yet
    bool stopping_ = false;
    std::mutex shut_mutex_;
    bool shut_ = false;
    std::mutex held_mutex_;  // the held tasks not yet ended
    std::map<std::uint64_t, std::coroutine_handle<>> held_;
    std::uint64_t held_ids_ = 0;
};

}  // namespace

namespace {
thread_local GatheredBlocking* tl_gathering = nullptr;
// The most gathered jobs run by one pool job.
constexpr std::size_t kGatheredPart = 4;
}  // namespace

GatheredBlocking::GatheredBlocking(Executor* ex) : ex_(ex), outer_(tl_gathering) {
    if (ex_) tl_gathering = this;
}

GatheredBlocking::~GatheredBlocking() {
    if (!ex_) return;
    tl_gathering = outer_;
    for (std::size_t at = 0; at < jobs_.size(); at += kGatheredPart) {
        const std::size_t end = std::min(jobs_.size(), at + kGatheredPart);
        if (end - at == 1) {
            ex_->post_blocking(std::move(jobs_[at]));
            continue;
        }
        auto part = std::make_shared<std::vector<std::function<void()>>>(
            std::make_move_iterator(jobs_.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(jobs_.begin() + static_cast<std::ptrdiff_t>(end)));
        ex_->post_blocking([part] {
            for (auto& fn : *part) fn();
        });
    }
}

bool GatheredBlocking::hold(Executor* ex, std::function<void()>& fn) {
    GatheredBlocking* g = tl_gathering;
    if (!g || g->ex_ != ex) return false;
    g->jobs_.push_back(std::move(fn));
    return true;
}

std::unique_ptr<Runtime> Runtime::make(std::size_t io_threads, std::size_t blocking_threads) {
    return std::make_unique<RuntimeImpl>(io_threads, blocking_threads);
}

}  // namespace ostrel::http
