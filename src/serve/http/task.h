#pragma once
// Coroutines of the running store without the runtime's headers: a lazy Task<T> that a
// handler or a background task returns, and the few things such a coroutine awaits (a
// blocking job, a pause, a callback). The runtime behind them lives in runtime.cpp.
//
// Invariants:
// 1. A Task does nothing until it is awaited or started; its frame is destroyed with it.
// 2. A blocking job runs on the blocking pool and its coroutine resumes on an io thread.
// 3. With no runtime on the calling thread (unit tests), blocking jobs run inline and
//    pauses sleep the thread, so handlers can be driven synchronously with run_inline().
//    Off an io thread (a coroutine moved to the pool by leave_io_thread) they run inline too.
// 4. A body read resumes where it was awaited (ResumeOn::Awaiter): a coroutine that read its
//    body on the pool goes on on the pool, though the connection hands the body on its own
//    io thread.
// 5. g++ 12 destroys a lambda written inside a co_await expression twice when it captures
//    by value something with a destructor (a string, a shared_ptr): `co_await blocking([p] {
//    ... })` and `co_await Callback<T>([p](auto done) { ... })` free `p` one time too many.
//    Name such a lambda first and co_await with the name:
//        auto job = [path] { return read(path); };
//        auto text = co_await blocking(job);
//    Lambdas capturing only by reference, or only plain values, are safe inline.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/io_thread.h"

namespace ostrel::http {

// Where coroutine work goes. The running store has one; worker and pool threads know it.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> fn) = 0;           // on an io thread
    virtual void post_blocking(std::function<void()> fn) = 0;  // on the blocking pool
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;  // io thread
};

// While a value lives on an io thread, the blocking jobs that thread posts to `ex` are held,
// and handed to the pool when it goes, a few to a pool job run one after another: the
// requests one read of a connection began cost a wake-up of the pool for every few of them
// rather than for each. Parts are kept small, so that one long job delays few others.
class GatheredBlocking {
public:
    explicit GatheredBlocking(Executor* ex);
    GatheredBlocking(const GatheredBlocking&) = delete;
    GatheredBlocking& operator=(const GatheredBlocking&) = delete;
    ~GatheredBlocking();
    // Holds `fn` when a value for `ex` lives on the calling thread; else hands it back.
    [[nodiscard]] static bool hold(Executor* ex, std::function<void()>& fn);

private:
    Executor* ex_;
    GatheredBlocking* outer_;
    std::vector<std::function<void()>> jobs_;
};

// The executor of the calling thread, null outside the runtime.
[[nodiscard]] Executor* current_executor() noexcept;
void set_current_executor(Executor* e) noexcept;

template <class T>
class Task;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            return h.promise().continuation;
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return !h_ || h_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h_.promise().continuation = awaiting;
        return h_;
    }
    T await_resume() { return h_.promise().take(); }

private:
    Handle h_{};
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

template <class T, class Done>
Detached start_detached(Task<T> task, Done done) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done(error);
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done(std::move(value), error);
    }
}
}  // namespace detail

// Starts a task on the calling thread; it runs until its first pause and then goes on where
// it is resumed. `done` is called once with the value (void tasks: with no value) and the
// exception the task ended with, if any.
template <class T, class Done>
void start(Task<T> task, Done done) {
    detail::start_detached(std::move(task), std::move(done));
}

// Drives a task to its end on the calling thread. Meant for tests without a runtime, where
// nothing the task awaits suspends for long; with a runtime it waits for the task's end.
template <class T>
T run_inline(Task<T> task) {
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        start(std::move(task), [&](std::exception_ptr e) {
            failure = e;
            finished.store(true);
            finished.notify_all();
        });
        finished.wait(false);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> out;
        start(std::move(task), [&](std::optional<T> v, std::exception_ptr e) {
            out = std::move(v);
            failure = e;
            finished.store(true);
            finished.notify_all();
        });
        finished.wait(false);
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
}

// Where a Callback's coroutine goes on once its result came.
enum class ResumeOn {
    Caller,   // on the thread that handed the result
    // Where it was awaited: a coroutine that awaited on the blocking pool a result handed on an
    // io thread (a connection's, with a piece of a body) is posted back to the pool.
    Awaiter,
};

// Awaits a result handed to a callback. `begin(callback)` starts the work; the callback may be
// called at once or later on any thread, exactly once. The coroutine resumes on that thread,
// or as `resume_on` says.
template <class T>
class Callback {
public:
    explicit Callback(std::function<void(std::function<void(T)>)> begin, ResumeOn resume_on = ResumeOn::Caller)
        : begin_(std::move(begin)), resume_on_(resume_on) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        handle_ = h;
        ex_ = current_executor();
        to_pool_ = resume_on_ == ResumeOn::Awaiter && ex_ && !base::on_io_thread();
        begin_([this](T v) {
            value_.emplace(std::move(v));
            // Whoever comes second resumes: the callback, or await_suspend when it was first.
            if (state_.exchange(1) == 1) resume();
        });
        return state_.exchange(1) == 0;  // stay suspended unless the value is already here
    }
    T await_resume() { return std::move(*value_); }

private:
    void resume() {
        if (to_pool_ && base::on_io_thread()) {
            ex_->post_blocking([h = handle_] { h.resume(); });
            return;
        }
        handle_.resume();
    }

    std::function<void(std::function<void(T)>)> begin_;
    ResumeOn resume_on_;
    Executor* ex_ = nullptr;
    bool to_pool_ = false;  // awaited on the pool, and to go on there
    std::coroutine_handle<> handle_;
    std::optional<T> value_;
    std::atomic<int> state_{0};
};

// Runs fn as a blocking job on the pool and gives its result; an exception it throws is
// rethrown in the awaiting coroutine.
template <class F>
auto blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    struct Awaiter {
        F fn;
        Executor* ex = current_executor();
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;

        bool await_ready() {
            if (ex && base::on_io_thread()) return false;
            run();
            return true;
        }
        void run() {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    value.emplace(true);
                } else {
                    value.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
        }
        void await_suspend(std::coroutine_handle<> h) {
            ex->post_blocking([this, h] {
                run();
                ex->post([h] { h.resume(); });
            });
        }
        R await_resume() {
            if (error) std::rethrow_exception(error);
            if constexpr (!std::is_void_v<R>) return std::move(*value);
        }
    };
    return Awaiter{std::move(fn), current_executor(), std::nullopt, nullptr};
}

// Moves the coroutine from an io thread onto the blocking pool, where what follows may block
// until its next pause; elsewhere (the pool, no runtime) it goes on at once.
struct LeaveIoThread {
    Executor* ex = current_executor();
    bool await_ready() const noexcept { return !ex || !base::on_io_thread(); }
    void await_suspend(std::coroutine_handle<> h) {
        ex->post_blocking([h] { h.resume(); });
    }
    void await_resume() noexcept {}
};
[[nodiscard]] inline LeaveIoThread leave_io_thread() { return LeaveIoThread{}; }

// Pauses the coroutine for a while, resuming on an io thread.
struct SleepFor {
    std::chrono::milliseconds delay;
    Executor* ex = current_executor();
    bool await_ready() {
        if (ex) return false;
        std::this_thread::sleep_for(delay);
        return true;
    }
    void await_suspend(std::coroutine_handle<> h) {
        ex->after(delay, [h] { h.resume(); });
    }
    void await_resume() noexcept {}
};
[[nodiscard]] inline SleepFor sleep_for(std::chrono::milliseconds d) { return SleepFor{d}; }

}  // namespace ostrel::http
