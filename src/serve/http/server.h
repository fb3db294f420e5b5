#pragma once
// The runtime (io threads and a blocking pool) and the listeners that serve a Handler over
// plain HTTP/1.1 or over TLS with ALPN "h2" then "http/1.1". No Asio type appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "serve/http/http.h"
#include "serve/http/task.h"

namespace ostrel::http {

// The multi-threaded runtime: io worker threads and a pool of blocking threads.
class Runtime : public Executor {
public:
    // io_threads 0: one per processor.
    static std::unique_ptr<Runtime> make(std::size_t io_threads = 0, std::size_t blocking_threads = 64);
    ~Runtime() override = default;
    // Runs the task on the runtime and waits on the calling thread until it ends.
    template <class T>
    T block_on(Task<T> task);
    // Asks the io threads and the pool to finish and joins them; jobs already queued on the
    // pool run first. Not to be called from one of the runtime's own threads.
    virtual void shut_down() = 0;
    // Starts a task that lives no longer than the runtime, as a background task of the running
    // store does: one still waiting when the runtime is destroyed is destroyed with it, after
    // every io context has dropped what was queued on it, and its `done` is never called.
    virtual void start_held(Task<void> task, std::function<void(std::exception_ptr)> done) = 0;
    // The first io thread's io_context, for the few files that use Asio directly (type-erased).
    virtual void* native_io_context() = 0;
    // One of the io threads' own io_contexts, taken in turn: where a new connection lives.
    virtual void* next_io_context() = 0;
};

template <class T>
T Runtime::block_on(Task<T> task) {
    // Start on an io thread so the task's first part runs under the runtime.
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    post([&, t = std::make_shared<Task<T>>(std::move(task))]() mutable {
        if constexpr (std::is_void_v<T>) {
            start(std::move(*t), [&](std::exception_ptr e) {
                failure = e;
                out.emplace(true);
                finished.store(true);
                finished.notify_all();
            });
        } else {
            start(std::move(*t), [&](std::optional<T> v, std::exception_ptr e) {
                failure = e;
                out = std::move(v);
                finished.store(true);
                finished.notify_all();
            });
        }
    });
    finished.wait(false);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A TLS server configuration from PEM texts, behind a handle whose content can be swapped
// while serving; connections keep the configuration they began with.
class TlsConfig {
public:
    // Every certificate of `cert_pem` in file order and exactly one private key of `key_pem`,
    // else "private key format not supported". No client certificates.
    static Result<std::shared_ptr<TlsConfig>> from_pem(std::string_view cert_pem, std::string_view key_pem);
    virtual ~TlsConfig() = default;
    // Takes the other configuration's certificate and key for new connections.
    virtual void swap_in(const TlsConfig& other) = 0;
};

// How long a slow or silent peer may hold a connection and its memory. The defaults suit a
// public server; tests shorten them.
struct Limits {
    std::chrono::milliseconds handshake{30'000};  // a TLS handshake, whole
    std::chrono::milliseconds head{30'000};       // a request's head, whole, once its first byte came
    std::chrono::milliseconds idle{120'000};      // a keep-alive connection waiting for its next request
    // A body read, or an answer's write, without any progress.
    std::chrono::milliseconds stall{60'000};
    // The least average rate of a body, in bytes a second, counted after a first stall's
    // grace: a body sent a byte at a time is cut, not merely one that stops.
    std::uint64_t body_rate = 4096;
    // How long the rest of a body answered before it was read (an early refusal) is taken in
    // and dropped after the answer, so that a client that sends its whole body before it
    // reads sees the answer; the connection closes by then however much is still coming.
    std::chrono::milliseconds drain{30'000};
};

// A bound listener that serves one Handler.
class Server {
public:
    // Binds "host:port" ("[v6]:port" too). The error is the system's own; the caller adds
    // its context ("listening on {}").
    static Result<std::unique_ptr<Server>> bind(Runtime& rt, std::string_view address);
    virtual ~Server() = default;
    // Replaces the default limits; before serve().
    virtual void set_limits(const Limits& limits) = 0;
    // "ip:port" as bound (the port the system chose when 0 was asked).
    [[nodiscard]] virtual std::string local_address() const = 0;
    // Serves plain HTTP/1.1 (tls null) or TLS with HTTP/2 and HTTP/1.1 until stop() has been
    // called and every open connection has ended (or been cut by close_open()). Called once;
    // the Server must outlive the task. A handler's exception becomes a 500 with its text.
    // HTTP/1.1 answers "Expect: 100-continue" only when the handler reads the body.
    virtual Task<Result<void>> serve(Handler handler, std::shared_ptr<TlsConfig> tls) = 0;
    // Stops taking connections; open ones finish what they are doing and end (idle ones at
    // once; HTTP/2 sends GOAWAY and finishes its open streams). Any thread.
    virtual void stop() = 0;
    // Cuts every connection still open (the time limit of a graceful TLS stop); serve then
    // returns even while handlers still run. Any thread.
    virtual void close_open() = 0;
};

}  // namespace ostrel::http
