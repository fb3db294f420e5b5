// The listener: binding, the accept loop, and the connections it keeps track of for an
// orderly stop. HTTP/1.1 is in h1.cpp, HTTP/2 in h2.cpp, the TLS configuration in
// tls_config.cpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "serve/http/conn.h"
#include "serve/http/server.h"
#include "serve/http/tls_config.h"

namespace ostrel::http {

namespace {

using namespace detail;
using boost::system::error_code;

// The shared state of one listener: the accept loop, the table of open connections and the
// completion of serve(). Serving is over once the loop has ended and the table is empty, in either
// order, so the steps that can bring this about call check_done(). Connections and the completion
// are called after the lock is let go, because they may come back into a method that takes it.
class Core final : public ConnRegistry, public std::enable_shared_from_this<Core> {
public:
    Core(Runtime& rt, tcp::acceptor acceptor, std::string local)
        : rt_(rt), acceptor_(std::move(acceptor)), local_(std::move(local)) {}

    void add(const std::shared_ptr<Conn>& c) override {
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            conns_[c.get()] = c;
            // Read under the same lock as the insertion: a connection added before stop() takes
            // the lock is in stop()'s list, and one added later sees the flag here, so neither
            // misses on_stop().
            stopping = stopping_;
        }
        if (stopping) c->on_stop();
    }
    void remove(const Conn* c) override {
        {
            std::lock_guard lock(mutex_);
            conns_.erase(c);
        }
        check_done();
    }

    void set_limits(const Limits& limits) { limits_ = limits; }

    void prepare(std::shared_ptr<const Handler> handler, std::shared_ptr<TlsConfigImpl> tls) {
        handler_ = std::move(handler);
        tls_ = std::move(tls);
    }

    void serve(std::function<void(Result<void>)> done) {
        {
            std::lock_guard lock(mutex_);
            // Stored before the loop is spawned, so that a loop ending at once finds it.
            done_ = std::move(done);
        }
        // The spawned lambda holds this reference while the loop runs; accept_loop() itself has
        // only `this`.
        auto self = shared_from_this();
        // No arguments: g++ 12 mishandles copies of class-type parameters of coroutines.
        asio::co_spawn(acceptor_.get_executor(), [self]() { return self->accept_loop(); }, asio::detached);
    }

    void stop() {
        std::vector<std::shared_ptr<Conn>> open;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto& [k, w] : conns_)
                if (auto c = w.lock()) open.push_back(c);
        }
        // The acceptor is closed on its own strand, since it must not be used from two threads at
        // once. The close makes a pending accept fail, which ends the loop.
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            error_code ec;
            self->acceptor_.close(ec);
        });
        for (auto& c : open) c->on_stop();
    }

    // Cuts every connection and forgets it at once: a handler still running on one of them
    // finishes on its own and finds its connection gone.
    void close_open() {
        std::vector<std::shared_ptr<Conn>> open;
        {
            std::lock_guard lock(mutex_);
            for (auto& [k, w] : conns_)
                if (auto c = w.lock()) open.push_back(c);
            // A later remove() from one of these connections then erases nothing. The completion
            // still waits for the accept loop, which this call does not end.
            conns_.clear();
        }
        for (auto& c : open) c->cut();
        check_done();
    }

    [[nodiscard]] const std::string& local() const { return local_; }

private:
    asio::awaitable<void> accept_loop() {
        auto handler = handler_;
        auto tls = tls_;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // Catches a stop made before the first accept or while the loop was pausing after
                // an error.
                if (stopping_) break;
            }
            // Connections are spread over the io threads. Exactly one thread runs each
            // context, so the context is the connection's strand, without a strand's lock.
            auto home = static_cast<asio::io_context*>(rt_.next_io_context())->get_executor();
            // The loop runs on the acceptor's strand, but the socket is built on `home`, so its
            // work completes on that context's thread.
            auto [ec, socket] = co_await acceptor_.async_accept(home, kTuple);
            if (ec) {
                // A closed acceptor or a cancelled accept is the end; other errors are taken as
                // passing and the accept is tried again.
                if (!acceptor_.is_open() || ec == asio::error::operation_aborted) break;
                // Out of descriptors and the like: give the system a moment.
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(kTuple);
                continue;
            }
            error_code opt;
            socket.set_option(tcp::no_delay(true), opt);
            // This overwrites `opt`, so a failure to set no_delay is ignored and the test below
            // concerns the peer's address alone, left empty when it cannot be read.
            auto remote = socket.remote_endpoint(opt);
            ConnContext ctx{handler, &rt_, shared_from_this(), tls != nullptr,
                            opt ? std::string() : endpoint_text(remote), local_, limits_};
            start_h1(std::move(socket), tls ? tls->current() : nullptr, std::move(ctx));
        }
        error_code ec;
        acceptor_.close(ec);
        {
            std::lock_guard lock(mutex_);
            accept_done_ = true;
        }
        check_done();
    }

    void check_done() {
        std::function<void(Result<void>)> done;
        {
            std::lock_guard lock(mutex_);
            if (!accept_done_ || !conns_.empty() || !done_) return;
            done = std::move(done_);
            // A moved-from std::function may still hold something; the explicit null keeps a later
            // call from completing serve() twice.
            done_ = nullptr;
        }
        done(Result<void>{});
    }

    Runtime& rt_;
    tcp::acceptor acceptor_;
    std::string local_;
    std::mutex mutex_;  // the connections lock
    // Weak, so that the table does not keep a connection alive; stop() and close_open() skip those
    // already gone.
    std::unordered_map<const Conn*, std::weak_ptr<Conn>> conns_;
    // Guarded by mutex_, as are accept_done_ and done_. Both flags only ever turn true, so a Core
    // serves once.
    bool stopping_ = false;
    bool accept_done_ = false;
    std::function<void(Result<void>)> done_;
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<TlsConfigImpl> tls_;
    Limits limits_;
};

class ServerImpl final : public Server {
public:
    explicit ServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    [[nodiscard]] std::string local_address() const override { return core_->local(); }
    // Not a coroutine: a caller's `co_await server.serve(h, tls)` then copies no argument into
    // a coroutine frame, which g++ 12 gets wrong inside a co_await expression.
    Task<Result<void>> serve(Handler handler, std::shared_ptr<TlsConfig> tls) override {
        // A null configuration means plain connections. The cast is unchecked: a configuration
        // given here must be a TlsConfigImpl.
        core_->prepare(std::make_shared<const Handler>(std::move(handler)),
                       std::static_pointer_cast<TlsConfigImpl>(std::move(tls)));
        return served(core_.get());
    }
    void set_limits(const Limits& limits) override { core_->set_limits(limits); }
    void stop() override { core_->stop(); }
    void close_open() override { core_->close_open(); }

private:
    // Takes a plain pointer, which holds nothing alive: the server must still exist when the wait
    // starts and calls serve().
    static Task<Result<void>> served(Core* core) {
        Callback<Result<void>> waiting(
            [core](std::function<void(Result<void>)> done) { core->serve(std::move(done)); });
        co_return co_await waiting;
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

// Takes "host:port" or "[v6]:port". The socket is already listening on return, so an address that
// cannot be had is reported here and not by serve().
Result<std::unique_ptr<Server>> Server::bind(Runtime& rt, std::string_view address) {
    std::string_view host;
    std::string_view port_text;
    if (address.starts_with("[")) {
        auto close = address.find(']');
        if (close == std::string_view::npos || address.substr(close + 1, 1) != ":")
            return fail("invalid socket address syntax");
        // For "[::1]:8080" the bracket closes at index 4: the host is the 3 characters from index
        // 1, "::1", and the port starts at index 6.
        host = address.substr(1, close - 1);
        port_text = address.substr(close + 2);
    } else {
        // The last colon splits, so an unbracketed "::1:80" is read as host "::1" and port 80.
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return fail("invalid socket address syntax");
        host = address.substr(0, colon);
        port_text = address.substr(colon + 1);
    }
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return fail("invalid socket address syntax");
    // At most five digits get here, so the sum stays within 99999 and cannot overflow; the range
    // check follows it. Port 0 passes and lets the system choose.
    for (char ch : port_text) port = port * 10 + static_cast<unsigned>(ch - '0');
    if (port > 65535) return fail("invalid socket address syntax");

    auto& io = *static_cast<asio::io_context*>(rt.native_io_context());
    error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    tcp::endpoint endpoint;
    if (!ec) {
        endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(io);
        // Reached when the host is no literal address. The lookup blocks the caller, and only the
        // first address found is bound.
        auto found = resolver.resolve(std::string(host), std::string(port_text), tcp::resolver::passive, ec);
        if (ec) return fail(ec.message());
        if (found.empty()) return fail("no address found for " + std::string(host));
        endpoint = found.begin()->endpoint();
    }
    tcp::acceptor acceptor(asio::make_strand(io));
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec.message());
    // Must come before bind() to have effect; it lets a restarted server take its port again while
    // old connections linger in TIME_WAIT.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec.message());
    if (acceptor.bind(endpoint, ec); ec) return fail(ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
    // Read back from the socket, so that local_address() names the real port when 0 was asked for.
    auto bound = acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    auto core = std::make_shared<Core>(rt, std::move(acceptor), endpoint_text(bound));
    return std::unique_ptr<Server>(std::make_unique<ServerImpl>(std::move(core)));
}

}  // namespace ostrel::http
