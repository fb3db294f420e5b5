#pragma once
// What the listener's protocol drivers share: one open connection as the server tracks it,
// the running of a handler for one request, and a response file read in pieces on the
// blocking pool. Asio is included here; only the files of this folder include this header.
//
// Invariants:
// 1. Every connection lives on one io thread's io_context, which that thread alone runs, so
//    the context serves as its strand without a strand's lock; all its state is touched on
//    that thread only. Work coming from elsewhere (a handler's answer, a body read, a stop)
//    is posted to it. Each connection records that thread (OwnThread) and asserts it where
//    posted work begins and where its states move.
// 2. A connection is registered with its server for as long as it is open; `serve` returns
//    only once the acceptor is closed and no connection is registered (close_open forgets
//    every connection at once, whatever its handler is still doing).
// 3. A handler's answer always arrives: an exception becomes a 500 text, a file that cannot
//    be opened a 500 as well.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "serve/http/http.h"
#include "serve/http/server.h"
#include "serve/http/task.h"

namespace ostrel::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// A connection over memory, with no socket under it: how the fuzz targets feed a connection.
using MemoryStream = boost::beast::test::stream;

// The transport under a connection's stream, closed (both ways) or shut for sending, the
// same way whatever carries it.
void close_transport(tcp::socket& s);
void close_transport(TlsStream& s);
void close_transport(MemoryStream& s);
void shut_sending(tcp::socket& s);
void shut_sending(TlsStream& s);
void shut_sending(MemoryStream& s);
// Ends the reads under way on the transport, leaving it open (a memory stream closes).
void cancel_reads(tcp::socket& s);
void cancel_reads(TlsStream& s);
void cancel_reads(MemoryStream& s);
// A coroutine's wait that hands back its error code rather than throwing it.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The most header bytes a request may carry.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
// The size of the pieces a response file is sent in.
inline constexpr std::size_t kFilePiece = 4096;
// A part of a file (a chunk in its pack) is read and written in larger pieces: a restore reads
// many of them, and small pieces cost it a third to a half of its speed.
inline constexpr std::size_t kPartPiece = 256 * 1024;

// The io thread a connection's state lives on (invariant 1): the first of the connection's
// work to run records it, and every later touch asserts it. The first work is not always the
// connection's start: a stop may be posted to it before that.
class OwnThread {
public:
    void assert_here() noexcept {
        auto expected = std::thread::id();
        const auto me = std::this_thread::get_id();
        if (id_.compare_exchange_strong(expected, me, std::memory_order_relaxed)) return;
        assert(expected == me && "a connection's state touched off its own io thread");
    }

private:
    std::atomic<std::thread::id> id_{};
};

// One line of a state's transition table: any of the states of `from` may become any of `to`.
// A state's table is written beside its declaration, a line for each reason to move, and the
// state's one move_* asserts that each change is listed.
struct Transition {
    std::uint32_t from;
    std::uint32_t to;
};
template <class State>
constexpr std::uint32_t of(std::initializer_list<State> states) {
    std::uint32_t set = 0;
    for (State s : states) set |= std::uint32_t{1} << static_cast<unsigned>(s);
    return set;
}
template <class State, std::size_t N>
constexpr bool listed(const Transition (&table)[N], State from, State to) {
    for (const Transition& t : table)
        if ((t.from & of({from})) != 0 && (t.to & of({to})) != 0) return true;
    return false;
}

// One open connection, as its server sees it.
class Conn {
public:
    virtual ~Conn() = default;
    // The server stops: finish what is under way, close when idle. Any thread.
    virtual void on_stop() = 0;
    // Close at once. Any thread.
    virtual void cut() = 0;
};

class ConnRegistry {
public:
    virtual ~ConnRegistry() = default;
    // Registers a connection; when the server already stops, on_stop is called at once.
    virtual void add(const std::shared_ptr<Conn>& c) = 0;
    virtual void remove(const Conn* c) = 0;
};

// What every connection of one serve() needs.
struct ConnContext {
    std::shared_ptr<const Handler> handler;
    Executor* runtime = nullptr;
    std::shared_ptr<ConnRegistry> registry;  // kept alive by its connections
    bool tls = false;
    std::string peer;
    std::string local;
    Limits limits;
};

// When a body begun at `began`, `received` bytes into it, the last of them at `last`, is to be
// given up unless more comes: after a stall, or once it falls below the least average rate.
[[nodiscard]] std::chrono::steady_clock::time_point body_deadline(const Limits& limits,
                                                                  std::chrono::steady_clock::time_point began,
                                                                  std::uint64_t received,
                                                                  std::chrono::steady_clock::time_point last);

// An answer ready to send: the handler's response and, for a file body, the open file.
struct Prepared {
    Response response;
    std::shared_ptr<const platform::File> file;
    std::uint64_t file_size = 0;    // the bytes of it to send
    std::uint64_t file_offset = 0;  // where they begin
    bool part = false;              // a part of a file rather than a file, sent in larger pieces
    std::shared_ptr<PieceCheck> check = nullptr;  // of the part's pieces, when it has one
};

// Runs the handler for `req` (which must live until `done` is called) and calls `done`
// exactly once, on any thread, with the answer.
void run_handler(const ConnContext& ctx, Request& req, std::function<void(Prepared)> done);

// Reads up to `n` bytes of `file` at `offset` on the blocking pool and calls `done` (on a
// pool thread) with them, or with none when the read failed or `check` (when given) refused
// them.
void read_piece(Executor* runtime, std::shared_ptr<const platform::File> file, std::uint64_t offset, std::size_t n,
                std::shared_ptr<PieceCheck> check, std::function<void(std::optional<std::string>)> done);

// "ip:port", "[v6]:port".
std::string endpoint_text(const tcp::endpoint& e);

// Serves HTTP/1.1 on an accepted socket, over TLS when `tls` is given (handing the
// connection to HTTP/2 when the handshake chose "h2"); registers itself.
void start_h1(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx);

// Serves HTTP/2 on a TLS stream whose handshake chose "h2"; registers itself.
void start_h2(TlsStream stream, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx);

// Serve HTTP/1.1 and HTTP/2 (from its client preface on) on a memory stream; each registers
// itself.
void start_h1(MemoryStream stream, ConnContext ctx);
void start_h2(MemoryStream stream, ConnContext ctx);

}  // namespace ostrel::http::detail
