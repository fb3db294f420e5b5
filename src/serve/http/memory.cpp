#include "serve/http/memory.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "serve/http/conn.h"

namespace ostrel::http {

namespace {

using namespace detail;

// The runtime of one memory connection: the io thread and the blocking pool are the caller.
class MemoryExecutor final : public Executor {
public:
    explicit MemoryExecutor(asio::io_context& io) : io_(io) {}
    void post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
    void post_blocking(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto timer = std::make_shared<asio::steady_timer>(io_, delay);
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
            if (!ec) fn();
        });
    }

private:
    asio::io_context& io_;
};

class MemoryRegistry final : public ConnRegistry {
public:
    void add(const std::shared_ptr<Conn>& c) override { open_.push_back(c.get()); }
    void remove(const Conn* c) override { std::erase(open_, c); }
    [[nodiscard]] bool empty() const { return open_.empty(); }

private:
    std::vector<const Conn*> open_;
};

}  // namespace

MemoryExchange serve_memory(MemoryProtocol protocol, std::string_view client, std::size_t read_size,
                            std::shared_ptr<const Handler> handler, std::chrono::milliseconds deadline) {
    asio::io_context io;
    MemoryExecutor executor(io);
    Executor* outer = current_executor();
    set_current_executor(&executor);
    auto registry = std::make_shared<MemoryRegistry>();

    MemoryStream server(io), peer(io);
    server.connect(peer);
    server.read_size(std::max<std::size_t>(read_size, 1));
    server.append(client);
    server.close_remote();  // the client has sent all it will: the server reads its bytes, then the end

    ConnContext ctx;
    ctx.handler = std::move(handler);
    ctx.runtime = &executor;
    ctx.registry = registry;
    ctx.peer = "127.0.0.1:1";
    ctx.local = "127.0.0.1:2";
    if (protocol == MemoryProtocol::http1) start_h1(std::move(server), ctx);
    else start_h2(std::move(server), ctx);

    // The connection's end is not the end of its work: a handler's body read or answer posted
    // to it before it ended still runs, as on an io thread, and lets go of what it holds.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!io.stopped()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        io.run_one_for(until - now);
    }
    MemoryExchange out;
    out.ended = registry->empty();
    out.answer = peer.str();
    io.stop();
    set_current_executor(outer);
    return out;
}

}  // namespace ostrel::http
