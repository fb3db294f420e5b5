// The runtime: one io_context run by the worker threads, and a pool of threads for blocking
// jobs. Every thread of both knows the runtime as its current executor, so that a coroutine
// resumed there can post blocking work and pauses.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "serve/http/server.h"

namespace ostrel::http {

namespace {

namespace asio = boost::asio;

class RuntimeImpl final : public Runtime {
public:
    RuntimeImpl(std::size_t io_threads, std::size_t blocking_threads) : guard_(asio::make_work_guard(io_)) {
        if (io_threads == 0) io_threads = std::max(1u, std::thread::hardware_concurrency());
        if (blocking_threads == 0) blocking_threads = 1;
        for (std::size_t i = 0; i < blocking_threads; ++i)
            pool_.emplace_back([this] {
                set_current_executor(this);
                pool_loop();
            });
        for (std::size_t i = 0; i < io_threads; ++i)
            io_threads_.emplace_back([this] {
                set_current_executor(this);
                io_.run();
            });
    }
    ~RuntimeImpl() override { shut_down(); }

    void post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }

    void post_blocking(std::function<void()> fn) override {
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(std::move(fn));
        }
        jobs_ready_.notify_one();
    }

    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto timer = std::make_shared<asio::steady_timer>(io_, delay);
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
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
        guard_.reset();
        io_.stop();
        for (auto& t : io_threads_) t.join();
    }

    void* native_io_context() override { return &io_; }

private:
    void pool_loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(jobs_mutex_);
                jobs_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // stopping, and nothing left to do
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> io_threads_;
    std::vector<std::thread> pool_;
    std::mutex jobs_mutex_;  // the blocking jobs' queue
    std::condition_variable jobs_ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::mutex shut_mutex_;
    bool shut_ = false;
};

}  // namespace

std::unique_ptr<Runtime> Runtime::make(std::size_t io_threads, std::size_t blocking_threads) {
    return std::make_unique<RuntimeImpl>(io_threads, blocking_threads);
}

}  // namespace ostrel::http
