// The listener: binding, the accept loop, the connections it keeps track of for an orderly
// stop, the TLS configuration, and HTTP/1.1 over Beast. HTTP/2 is in h2.cpp.
//
// Invariants (besides those of conn.h):
// 1. An HTTP/1.1 connection reads the next request only after the last answer was written
//    and the last body read or drained; a body left unread whose size is not known to be
//    small closes the connection instead, so no request is parsed from a body's bytes.
// 2. 100 Continue is sent only when the handler asks for the body.
// 3. A connection waiting for its next request is idle: a stop closes it at once; a busy
//    one finishes its answer with "connection: close".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "serve/http/conn.h"
#include "serve/http/server.h"
#include "tls/tls.h"

namespace ostrel::http {

namespace detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
// With this token an operation returns a tuple whose first element is the error code instead of
// throwing, which is why the awaits below unpack `auto [ec, n]`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Awaits a value handed to a callback on any thread; resumes on the coroutine's executor.
// Not a coroutine itself, and its result is best held in a named local before co_await:
// g++ 12 may destroy temporaries of a co_await expression twice.
template <class T, class Begin>
asio::awaitable<T> from_callback(Begin begin) {
    // The callback must be called exactly once, since the handler it resumes is moved into the
    // call and spent.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [begin = std::move(begin)](auto handler) mutable {
            // The coroutine's handler can only be moved, while the callback is stored in a
            // std::function, which must be copyable; sharing the handler bridges the two.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            begin([h](T value) {
                // The callback may run on a blocking thread, so the resumption is posted to the
                // waiting coroutine's executor and never happens inside the caller's stack.
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
            });
        },
        asio::use_awaitable);
}

std::string endpoint_text(const tcp::endpoint& e) {
    auto a = e.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
    return a.to_string() + ":" + std::to_string(e.port());
}

namespace {
// A null pointer, or a thrown object that is not a std::exception, leaves the general text in
// place.
Response failure_answer(std::exception_ptr e) {
    std::string what = "the handler failed";
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    return Response::text(500, what);
}
}  // namespace

// Every path ends in one call of `done`, on whichever thread finished the work, so a caller tied
// to an executor has to get back to it by itself. A failed handler still yields an answer, a 500.
void run_handler(const ConnContext& ctx, Request& req, std::function<void(Prepared)> done) {
    auto finish = [rt = ctx.runtime, done](Response r) {
        if (!r.file) {
            done(Prepared{std::move(r), nullptr, 0});
            return;
        }
        // Opening and measuring a file may block, so it leaves the io thread. The size is needed
        // before the first byte goes out, because content-length stands in the head.
        rt->post_blocking([r = std::move(r), done]() mutable {
            auto f = platform::File::open_read(*r.file);
            // An open failure is carried over into `size`, so the one check below covers both
            // opening and measuring, and `*f` is used only after it has passed.
            auto size = f ? f->size() : platform::IoResult<std::uint64_t>(tl::unexpected(f.error()));
            if (!size) {
                log_target("serve")->error("the answer's file {} could not be opened: {}", *r.file,
                                           size.error().message());
                done(Prepared{Response::text(500, "the file could not be opened"), nullptr, 0});
                return;
            }
            auto file = std::make_shared<platform::File>(std::move(*f));
            done(Prepared{std::move(r), std::move(file), *size});
        });
    };
    Task<Response> task;
    try {
        // The handler may throw before it has returned a task; a failure inside the running task
        // arrives through the callback of start() instead.
        task = (*ctx.handler)(req);
    } catch (...) {
        finish(failure_answer(std::current_exception()));
        return;
    }
    start(std::move(task), [finish](std::optional<Response> v, std::exception_ptr e) mutable {
        if (e || !v)
            finish(failure_answer(e));
        else
            finish(std::move(*v));
    });
}

// `done` is called on the blocking thread, with nullopt when the read failed. send_file wraps this
// in from_callback to return to its connection's executor.
void read_piece(Executor* runtime, std::shared_ptr<platform::File> file, std::uint64_t offset, std::size_t n,
                std::function<void(std::optional<std::string>)> done) {
    runtime->post_blocking([file = std::move(file), offset, n, done = std::move(done)] {
        std::string piece(n, '\0');
        auto r = file->read_at(offset, piece.data(), n);
        done(r ? std::optional<std::string>(std::move(piece)) : std::nullopt);
    });
}

namespace {

// Compares without regard to ASCII case. The casts matter: tolower is undefined for a negative
// char, which bytes above 127 are where char is signed.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A line break inside a name or value would end the header line early and let the rest be read as
// further lines; head_of leaves such a field out.
bool bad_header_text(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// These statuses have no body by the HTTP standard. head_of then writes no content-length and
// one_request sends no body, and both must agree or the peer loses its place in the stream.
bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The status line and header of an HTTP/1.1 answer.
std::string head_of(const Response& r, std::uint64_t length, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status);
    auto reason = reason_phrase(r.status);
    head += ' ';
    head += reason.empty() ? std::string_view("Unknown") : reason;
    head += "\r\n";
    for (const auto& [name, value] : r.headers) {
        if (name.empty() || bad_header_text(name) || bad_header_text(value)) continue;
        // The framing is decided by this connection alone: the length is computed below and the
        // connection header follows from `keep_alive`. A second, differing value from the handler
        // would leave the peer unsure where the answer ends.
        if (same_text(name, "content-length") || same_text(name, "transfer-encoding") ||
            same_text(name, "connection"))
            continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // For a HEAD request this is still the length of the body that is not sent, as the caller
    // passes the full length in.
    if (!bodiless_status(r.status)) head += "content-length: " + std::to_string(length) + "\r\n";
    if (!keep_alive) head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

// What a left body may still be drained of before the connection is kept.
constexpr std::uint64_t kDrainLimit = 16 * 1024 * 1024;
// The room a body is read into at a time.
constexpr std::size_t kBodyRead = 256 * 1024;
// The largest answer body copied behind its head to be written at once.
constexpr std::size_t kBodyWithHead = 16 * 1024;

// One HTTP/1.1 connection, driven by the coroutine run(). All its state is touched only on `ex_`,
// which one thread runs, so there is no lock; calls from other threads are posted there. The
// running coroutine holds the shared_ptr that keeps the object alive, while the registry, the
// watchdog and the body sources hold weak ones.
template <bool Tls>
class H1Conn final : public Conn, public std::enable_shared_from_this<H1Conn<Tls>> {
    using Stream = std::conditional_t<Tls, TlsStream, tcp::socket>;

public:
    // Members are initialised in the order of their declaration: `ex_` is taken from the socket
    // before it is moved into the stream, and `tls` is moved only after make_stream has used it.
    H1Conn(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx)
        : ex_(socket.get_executor()), stream_(make_stream(std::move(socket), tls)), tls_(std::move(tls)),
          ctx_(std::move(ctx)), watchdog_(ex_) {}

    void start() {
        auto self = this->shared_from_this();
        asio::co_spawn(ex_, [self]() { return self->run(); }, asio::detached);
    }
    // May be called from any thread. An idle connection is closed, which makes its pending read
    // fail and run() end; a busy one only notes the stop, and one_request looks at `stopping_`
    // before it writes the head and again before it returns.
    void on_stop() override {
        asio::post(ex_, [self = this->shared_from_this()] {
            self->stopping_ = true;
            if (self->idle_) self->close();
        });
    }
    void cut() override {
        asio::post(ex_, [self = this->shared_from_this()] { self->close(); });
    }

    // The body source of the request being served.
    class Body final : public BodySource {
    public:
        // The weak pointer lets a handler keep its body source for as long as it likes without
        // holding the connection open.
        Body(std::weak_ptr<H1Conn> conn, std::uint64_t serial) : conn_(std::move(conn)), serial_(serial) {}
        // When the connection is gone, `done` is called at once on the caller's thread. Otherwise
        // the read runs on the connection's executor, whatever thread the handler is on.
        void read_all(std::uint64_t limit, std::function<void(BodyResult)> done) override {
            auto c = conn_.lock();
            if (!c) {
                done(tl::unexpected(BodyFailure::Broken));
                return;
            }
            asio::co_spawn(
                c->ex_, [c, limit, serial = serial_]() { return c->read_body(limit, serial); },
                [done = std::move(done)](std::exception_ptr e, BodyResult r) {
                    // An exception during the read, such as running out of memory, is reported as
                    // a broken body, so `done` is called in that case too.
                    done(e ? BodyResult(tl::unexpected(BodyFailure::Broken)) : std::move(r));
                });
        }

    private:
        std::weak_ptr<H1Conn> conn_;
        std::uint64_t serial_;  // the request it belongs to
    };

private:
    // None means the request has no body. Otherwise the state goes from Unread to Reading and then
    // to Done or Broken. Only None and Done leave the stream at the start of the next request.
    enum class BodyState { None, Unread, Reading, Done, Broken };

    static Stream make_stream(tcp::socket s, const std::shared_ptr<asio::ssl::context>& tls) {
        if constexpr (Tls)
            return Stream(std::move(s), *tls);
        else
            return s;
    }
    tcp::socket& socket() {
        if constexpr (Tls)
            return stream_.next_layer();
        else
            return stream_;
    }
    // Works on the TCP socket, also under TLS. Errors are ignored, so closing twice does no harm;
    // any operation still pending ends with an error, which is how the coroutine learns of a
    // timeout, a stop or a cut.
    void close() {
        error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }
    // There is one deadline at a time: setting a new expiry cancels the earlier wait, which then
    // completes with an error and returns without closing.
    void arm(std::chrono::steady_clock::duration d) {
        watchdog_.expires_after(d);
        watchdog_.async_wait([w = this->weak_from_this()](const error_code& ec) {
            if (ec) return;
            if (auto s = w.lock()) s->close();
        });
    }
    void disarm() { watchdog_.cancel(); }

    asio::awaitable<void> run() {
        auto self = this->shared_from_this();
        if constexpr (Tls) {
            // No request can be lost during the handshake, so it counts as idle and a stop may
            // close the connection straight away.
            idle_ = true;
            arm(kHandshakeTimeout);
            auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
            disarm();
            idle_ = false;
            if (ec || stopping_) {
                close();
                ctx_.registry->remove(this);
                co_return;
            }
            const unsigned char* proto = nullptr;
            unsigned len = 0;
            // The name is not null-terminated and the length is 0 when no protocol was agreed; the
            // connection then goes on as HTTP/1.1.
            SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
            if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
                // The stream now belongs to the HTTP/2 side, so this object must neither use nor
                // close it and only leaves the registry.
                start_h2(std::move(stream_), tls_, ctx_);
                ctx_.registry->remove(this);
                co_return;
            }
        }
        while (co_await one_request()) {
        }
        close();
        // Each way out of run() removes the connection; one left in the registry would keep the
        // server from reporting that it has stopped.
        ctx_.registry->remove(this);
    }

    // The bytes are not copied, so the caller must keep them alive until this returns. The
    // deadline covers the whole call, and after false the stream may hold half a message and can
    // only be closed.
    asio::awaitable<bool> write_all(std::string_view bytes) {
        arm(kIoTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kTuple);
        disarm();
        co_return !ec;
    }

    // Answers a request that could not be read, then closes.
    asio::awaitable<void> refuse(int status, const char* text) {
        auto r = Response::text(status, text);
        // The head says "connection: close", because after a request that could not be parsed
        // nobody knows where the next one starts. The result of the write is not looked at, as the
        // connection ends either way.
        std::string whole = head_of(r, r.body.size(), false) + r.body;
        co_await write_all(whole);
    }

    // Serves one request; false when the connection is to end.
    asio::awaitable<bool> one_request() {
        // Reads the header alone. The body stays in the stream until the handler asks for it,
        // since only then is its limit known.
        bhttp::request_parser<bhttp::empty_body> header;
        header.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        // With Beast's default limit a large declared length would be refused along with the
        // header, before the handler could name its own limit.
        header.body_limit(boost::none);
        // Bytes left over from the last read are the start of a request sent ahead. Such a
        // connection is not idle: it skips the wait below, and a stop still lets it be answered.
        idle_ = buffer_.size() == 0;
        if (stopping_ && idle_) co_return false;
        if (idle_) {
            // Waiting for the next request has its own, longer limit than reading its head.
            arm(kIdleTimeout);
            auto [first_ec, got] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), kTuple);
            disarm();
            if (first_ec) co_return false;
            // The first bytes stay in the buffer, where the header parser finds them before it
            // reads more from the stream.
            buffer_.commit(got);
            idle_ = false;
        }
        arm(kHeaderTimeout);
        auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, header, kTuple);
        disarm();
        idle_ = false;
        if (ec) {
            // Only errors of the HTTP parser get an answer. A peer that closed between requests or
            // in mid-header, or a socket closed by the watchdog or a stop, ends the connection
            // without a word.
            if (ec == bhttp::error::header_limit)
                co_await refuse(431, "the request's header is too large");
            else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
                co_await refuse(400, "the request could not be read");
            co_return false;
        }
        // The new parser takes over the parsed header and its position, so the body can be read on
        // into a string. The buffer may already hold the first bytes of that body.
        parser_.emplace(std::move(header));
        auto& msg = parser_->get();

        auto req = std::make_shared<Request>();
        req->method = std::string(msg.method_string());
        req->target = std::string(msg.target());
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            req->headers.emplace_back(std::move(name), std::string(f.value()));
        }
        req->http_version = msg.version() == 10 ? 10 : 11;
        req->tls = Tls;
        req->peer = ctx_.peer;
        req->local = ctx_.local;
        // The parser is already done after the header when no body follows, as with a plain GET;
        // `req->body` then stays null.
        body_state_ = parser_->is_done() ? BodyState::None : BodyState::Unread;
        // Raised before the new body source is made, so one kept from an earlier request no longer
        // matches and gets Broken from read_body.
        ++serial_;
        if (body_state_ == BodyState::Unread) req->body = std::make_shared<Body>(this->weak_from_this(), serial_);
        auto expect = req->header("expect");
        // The peer is holding its body back only if it speaks HTTP/1.1 and a body is really to
        // come; HTTP/1.0 knows no 100 Continue.
        expect_continue_ = body_state_ == BodyState::Unread && msg.version() >= 11 && expect &&
                           same_text(*expect, "100-continue");
        continue_sent_ = false;
        bool keep = parser_->keep_alive();
        bool head_only = msg.method() == bhttp::verb::head;

        auto handled = from_callback<Prepared>(
            [this, req](std::function<void(Prepared)> done) { run_handler(ctx_, *req, std::move(done)); });
        // No deadline runs while the handler works, apart from those read_body sets for its own
        // reads and writes. `req` lives in this frame, so the reference given to the handler holds
        // until the answer is there.
        Prepared answer = co_await std::move(handled);
        req->body.reset();

        // A body left unread: drained when it is known to be small, else the connection ends.
        bool drain = false;
        // With the limit of 16 MiB, an unread body of 5 MiB is drained and one of 20 MiB ends the
        // connection. A chunked body does not tell its size, so draining is tried and drain_body
        // gives up when the limit is passed.
        if (body_state_ == BodyState::Unread) {
            auto length = parser_->content_length_remaining();
            if (expect_continue_ && !continue_sent_)
                keep = false;  // the peer may or may not send it now
            else if (length && *length <= kDrainLimit)
                drain = true;
            else if (!length && !parser_->chunked())
                keep = false;
            else if (parser_->chunked())
                drain = true;
            else
                keep = false;
        } else if (body_state_ == BodyState::Reading || body_state_ == BodyState::Broken) {
            // A read that failed or is still running leaves the parser somewhere inside the body,
            // so the start of the next request cannot be found.
            keep = false;
        }
        // Has to come before head_of, so that the head tells the peer that the connection will
        // close.
        if (stopping_) keep = false;

        const Response& r = answer.response;
        // The answer to HEAD keeps its headers and length but sends no body; bytes after it would
        // be taken for the next answer.
        bool send_body = !head_only && !bodiless_status(r.status);
        std::uint64_t length = answer.file ? answer.file_size : r.body.size();
        std::string head = head_of(r, length, keep);
        // A small body goes out with its head: one write, one TLS record, one send.
        bool with_head = send_body && !answer.file && r.body.size() <= kBodyWithHead;
        if (with_head) head += r.body;
        if (!co_await write_all(head)) co_return false;
        if (send_body && !with_head) {
            if (answer.file) {
                if (!co_await send_file(answer)) co_return false;
            } else if (!r.body.empty()) {
                if (!co_await write_all(r.body)) co_return false;
            }
        }
        // Drained only after the answer is out, so the peer does not wait for it. If draining
        // fails the connection ends, whatever the head said.
        if (drain) keep = keep && co_await drain_body();
        if (!keep && body_state_ == BodyState::Unread) co_await linger();
        // A stop may have come in while the answer was being written or the body drained, so the
        // flag is looked at once more.
        co_return keep && !stopping_;
    }

    // Reads 16 pieces at a time and writes them one by one, so each piece has its own write
    // deadline. A file of 20 pieces takes two reads, of 16 and 4; an empty one takes none and
    // succeeds.
    asio::awaitable<bool> send_file(const Prepared& answer) {
        std::uint64_t offset = 0;
        while (offset < answer.file_size) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(answer.file_size - offset, 16 * kFilePiece));
            auto reading = from_callback<std::optional<std::string>>(
                [this, &answer, offset, n](std::function<void(std::optional<std::string>)> done) {
                    read_piece(ctx_.runtime, answer.file, offset, n, std::move(done));
                });
            auto piece = co_await std::move(reading);
            if (!piece) co_return false;  // the length is out; the peer sees the answer cut short
            for (std::size_t at = 0; at < piece->size(); at += kFilePiece)
                if (!co_await write_all(std::string_view(*piece).substr(at, kFilePiece))) co_return false;
            offset += n;
        }
        co_return true;
    }

    asio::awaitable<BodyResult> read_body(std::uint64_t limit, std::uint64_t serial) {
        // A body source kept past its request must not read the next request's body.
        if (serial != serial_ || body_state_ != BodyState::Unread) co_return tl::unexpected(BodyFailure::Broken);
        // Refused before 100 Continue goes out, so a waiting peer need not send the body. The
        // state stays Unread, and one_request then decides between draining and closing.
        if (auto declared = parser_->content_length(); declared && *declared > limit)
            co_return tl::unexpected(BodyFailure::TooLarge);
        body_state_ = BodyState::Reading;
        if (expect_continue_) {
            continue_sent_ = true;
            if (!co_await write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
                body_state_ = BodyState::Broken;
                co_return tl::unexpected(BodyFailure::Broken);
            }
        }
        // Catches a chunked body, whose size is not declared and shows only while reading.
        // UINT64_MAX stands for no limit.
        parser_->body_limit(limit == UINT64_MAX ? boost::optional<std::uint64_t>() : limit);
        // Beast reads as much as the buffer holds free, at least 512 bytes: a body is read
        // in large pieces only when the buffer has room for them.
        buffer_.reserve(kBodyRead);
        while (!parser_->is_done()) {
            // The deadline starts anew with every read, so a large body may take long as long as
            // bytes keep coming.
            arm(kIoTimeout);
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kTuple);
            disarm();
            if (ec) {
                body_state_ = BodyState::Broken;
                co_return tl::unexpected(ec == bhttp::error::body_limit ? BodyFailure::TooLarge
                                                                        : BodyFailure::Broken);
            }
        }
        body_state_ = BodyState::Done;
        // The text is moved out rather than copied; the parser is not needed again, as the next
        // request puts a new one in its place.
        co_return std::move(parser_->get().body());
    }

    // Reads and drops the rest of a body; false when it is larger than is worth reading.
    asio::awaitable<bool> drain_body() {
        // A declared length was checked by one_request; this limit is for a chunked body.
        parser_->body_limit(kDrainLimit);
        buffer_.reserve(kBodyRead);
        while (!parser_->is_done()) {
            arm(kIoTimeout);
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kTuple);
            disarm();
            // The parser appends to the string, so it is emptied after each read and memory does
            // not grow with the body.
            parser_->get().body().clear();
            if (ec) {
                body_state_ = BodyState::Broken;
                co_return false;
            }
        }
        body_state_ = BodyState::Done;
        co_return true;
    }

    // Before closing on a body still coming, reads a little of it so that the peer sees the
    // answer rather than a reset.
    asio::awaitable<void> linger() {
        error_code ec;
        // Without TLS, closing the sending side tells the peer that the answer is complete while
        // its own bytes are still being taken in.
        if constexpr (!Tls) socket().shutdown(tcp::socket::shutdown_send, ec);
        // One deadline for the whole loop, not for each read. Lingering ends after 2 seconds,
        // after about 4 MiB or when the peer closes, whichever comes first.
        arm(std::chrono::seconds(2));
        std::array<char, 16384> scratch{};
        std::size_t total = 0;
        while (total < 4 * 1024 * 1024) {
            // Reads the TCP socket directly, past TLS and the parser, because the bytes are
            // dropped unseen.
            auto [rec, n] = co_await socket().async_read_some(asio::buffer(scratch), kTuple);
            if (rec) break;
            total += n;
        }
        disarm();
    }

    asio::any_io_executor ex_;
    Stream stream_;
    // Holds on to the configuration this connection began with, even after TlsConfig::swap_in has
    // replaced it for new ones.
    std::shared_ptr<asio::ssl::context> tls_;
    ConnContext ctx_;
    asio::steady_timer watchdog_;
    // Lives as long as the connection, since one read may bring the end of one request and the
    // start of the next.
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    BodyState body_state_ = BodyState::None;
    std::uint64_t serial_ = 0;  // of the request being served
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool idle_ = false;
    bool stopping_ = false;
};

// "h2" when the client offers it, else "http/1.1"; neither offered: no protocol chosen.
int choose_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    // The outer loop follows the server's preference, not the order of the client's list. For a
    // list of 12 bytes, 8 "http/1.1" 2 "h2", the first pass skips to offset 9, finds length 2 and
    // returns the two bytes at offset 10.
    for (std::string_view want : {"h2", "http/1.1"}) {
        for (unsigned i = 0; i < inlen;) {
            unsigned len = in[i];
            // An entry whose length runs past the end of the list stops the search instead of
            // being read.
            if (i + 1 + len > inlen) break;
            if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
        }
    }
    // The handshake goes on without an agreed protocol instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
}

std::string ssl_error_text(std::string_view fallback) {
    // Takes the oldest error and drops the rest, so that a later failure on this thread does not
    // report a stale one.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// The PEM blocks of a text, in order; none when it is not PEM throughout.
std::optional<std::vector<tls::PemBlock>> pem_blocks(std::string_view text) {
    std::vector<tls::PemBlock> blocks;
    auto read = tls::scan_pem(text, [&](tls::PemBlock& b) {
        blocks.push_back(std::move(b));
        return false;
    });
    if (!read) return std::nullopt;
    return blocks;
}

}  // namespace
}  // namespace detail

namespace {

using namespace detail;

class TlsConfigImpl final : public TlsConfig {
public:
    explicit TlsConfigImpl(std::shared_ptr<asio::ssl::context> ctx) : ctx_(std::move(ctx)) {}
    void swap_in(const TlsConfig& other) override {
        // The other configuration's lock is released before this one's is taken. So two
        // configurations swapped into each other cannot deadlock, and swapping one into itself
        // works although the mutex is not recursive.
        auto fresh = static_cast<const TlsConfigImpl&>(other).current();
        std::lock_guard lock(mutex_);
        ctx_ = std::move(fresh);
    }
    [[nodiscard]] std::shared_ptr<asio::ssl::context> current() const {
        std::lock_guard lock(mutex_);
        return ctx_;
    }

private:
    mutable std::mutex mutex_;  // the configuration new connections take
    std::shared_ptr<asio::ssl::context> ctx_;
};

// Ties the accept loop to the connections it made. Serving is over when the loop has ended and the
// registry is empty; whichever happens last reports it, through check_done.
class Core final : public ConnRegistry, public std::enable_shared_from_this<Core> {
public:
    Core(Runtime& rt, tcp::acceptor acceptor, std::string local)
        : rt_(rt), acceptor_(std::move(acceptor)), local_(std::move(local)) {}

    void add(const std::shared_ptr<Conn>& c) override {
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            conns_[c.get()] = c;
            // Read under the same lock as the insertion: a connection added while stop() runs is
            // either in the list stop() collects or sees the flag here, so none is missed.
            stopping = stopping_;
        }
        if (stopping) c->on_stop();
    }
    void remove(const Conn* c) override {
        {
            std::lock_guard lock(mutex_);
            // After close_open the entry is already gone, and erasing it again does nothing.
            conns_.erase(c);
        }
        check_done();
    }

    // Must come before serve(): the accept loop reads both members without the lock.
    void prepare(std::shared_ptr<const Handler> handler, std::shared_ptr<TlsConfigImpl> tls) {
        handler_ = std::move(handler);
        tls_ = std::move(tls);
    }

    void serve(std::function<void(Result<void>)> done) {
        {
            std::lock_guard lock(mutex_);
            done_ = std::move(done);
        }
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
        // The acceptor is in use by the accept loop, so it is closed on its own executor. The
        // pending accept then ends with an error and the loop leaves.
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            error_code ec;
            self->acceptor_.close(ec);
        });
        // The connections are called without the lock, because remove() takes it.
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
            conns_.clear();
        }
        // This does not stop accepting; without stop(), new connections keep coming in and serving
        // goes on.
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
                if (stopping_) break;
            }
            // Connections are spread over the io threads. Exactly one thread runs each
            // context, so the context is the connection's strand, without a strand's lock.
            auto home = static_cast<asio::io_context*>(rt_.next_io_context())->get_executor();
            auto [ec, socket] = co_await acceptor_.async_accept(home, kTuple);
            if (ec) {
                if (!acceptor_.is_open() || ec == asio::error::operation_aborted) break;
                // Out of descriptors and the like: give the system a moment.
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(kTuple);
                continue;
            }
            error_code opt;
            // Turns off the delay for small packets, so the last part of an answer is not held
            // back until the peer has acknowledged the part before.
            socket.set_option(tcp::no_delay(true), opt);
            auto remote = socket.remote_endpoint(opt);
            // `opt` now holds the result of remote_endpoint, not of set_option. A peer that has
            // already gone leaves the address empty, and the connection is started all the same.
            ConnContext ctx{handler, &rt_, shared_from_this(), tls != nullptr, opt ? std::string() : endpoint_text(remote), local_};
            if (tls) {
                // The configuration is asked for anew with each connection, so one swapped in
                // takes effect from the next accept on.
                auto c = std::make_shared<H1Conn<true>>(std::move(socket), tls->current(), std::move(ctx));
                // Added before it is started: the connection runs on another thread and could
                // otherwise end and be removed before it was added. The stale entry would then
                // keep the registry from ever being empty.
                add(c);
                c->start();
            } else {
                auto c = std::make_shared<H1Conn<false>>(std::move(socket), nullptr, std::move(ctx));
                add(c);
                c->start();
            }
        }
        error_code ec;
        acceptor_.close(ec);
        {
            std::lock_guard lock(mutex_);
            accept_done_ = true;
        }
        check_done();
    }

    // Called from several threads. Moving `done_` out under the lock ensures that only one of them
    // calls it, and the call itself is made without the lock.
    void check_done() {
        std::function<void(Result<void>)> done;
        {
            std::lock_guard lock(mutex_);
            if (!accept_done_ || !conns_.empty() || !done_) return;
            done = std::move(done_);
            done_ = nullptr;
        }
        done(Result<void>{});
    }

    // Only a reference, so the runtime must outlive the core and its accept loop.
    Runtime& rt_;
    tcp::acceptor acceptor_;
    std::string local_;
    std::mutex mutex_;  // the connections lock
    std::unordered_map<const Conn*, std::weak_ptr<Conn>> conns_;
    bool stopping_ = false;
    bool accept_done_ = false;
    std::function<void(Result<void>)> done_;
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<TlsConfigImpl> tls_;
};

class ServerImpl final : public Server {
public:
    explicit ServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    [[nodiscard]] std::string local_address() const override { return core_->local(); }
    // Not a coroutine: a caller's `co_await server.serve(h, tls)` then copies no argument into
    // a coroutine frame, which g++ 12 gets wrong inside a co_await expression.
    Task<Result<void>> serve(Handler handler, std::shared_ptr<TlsConfig> tls) override {
        // A null `tls` stays null through the cast, and the accept loop then makes plain
        // connections.
        core_->prepare(std::make_shared<const Handler>(std::move(handler)),
                       std::static_pointer_cast<TlsConfigImpl>(std::move(tls)));
        // The raw pointer needs the server to be alive when the task starts; from then on the
        // accept loop holds its own shared_ptr to the core.
        return served(core_.get());
    }
    void stop() override { core_->stop(); }
    void close_open() override { core_->close_open(); }

private:
    static Task<Result<void>> served(Core* core) {
        Callback<Result<void>> waiting(
            [core](std::function<void(Result<void>)> done) { core->serve(std::move(done)); });
        co_return co_await waiting;
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<TlsConfig>> TlsConfig::from_pem(std::string_view cert_pem, std::string_view key_pem) {
    auto certs = pem_blocks(cert_pem);
    if (!certs) return fail("the certificate file is not PEM text");
    std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
    for (const auto& b : *certs) {
        // Other blocks are passed over, so a file that also holds the private key can be used
        // here.
        if (b.label != "CERTIFICATE" && b.label != "X509 CERTIFICATE") continue;
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy.
        auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
        if (!x) return fail("a certificate could not be read: " + ssl_error_text("malformed certificate"));
        chain.emplace_back(x, &X509_free);
    }
    if (chain.empty()) return fail("the certificate file holds no certificate");

    auto keys = pem_blocks(key_pem);
    const tls::PemBlock* key_block = nullptr;
    int key_count = 0;
    // Matches any label that ends in "PRIVATE KEY", such as "RSA PRIVATE KEY" or "EC PRIVATE KEY";
    // parameter blocks are not counted. `key_block` points into `keys`, which lives until the
    // function returns.
    if (keys)
        for (const auto& b : *keys)
            if (b.label.size() >= 11 && b.label.ends_with("PRIVATE KEY")) {
                ++key_count;
                key_block = &b;
            }
    // With two keys it would be unclear which one belongs to the certificate, so exactly one is
    // required.
    if (!keys || key_count != 1) return fail("private key format not supported");
    auto* kp = reinterpret_cast<const unsigned char*>(key_block->der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_block->der.size())), &EVP_PKEY_free);
    // Trying out key formats can leave entries in the error queue even on success; they would turn
    // up in the message of a later failure.
    ERR_clear_error();
    if (!key) return fail("private key format not supported");

    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // The first certificate in the file is the server's own and the others follow as its chain, in
    // file order. OpenSSL takes its own references here, so `chain` still frees its own.
    if (SSL_CTX_use_certificate(c, chain.front().get()) != 1)
        return fail("the certificate cannot be served: " + ssl_error_text("refused"));
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1)
            return fail("the certificate chain cannot be served: " + ssl_error_text("refused"));
    // The key comes after the certificate, because OpenSSL compares it with the certificate
    // already set.
    if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
        return fail("the private key does not belong to the certificate: " + ssl_error_text("mismatch"));
    SSL_CTX_set_alpn_select_cb(c, &choose_protocol, nullptr);
    return std::shared_ptr<TlsConfig>(std::make_shared<TlsConfigImpl>(std::move(ctx)));
}

Result<std::unique_ptr<Server>> Server::bind(Runtime& rt, std::string_view address) {
    std::string_view host;
    std::string_view port_text;
    if (address.starts_with("[")) {
        // For "[::1]:8080" the bracket is found at 4, the host is the 3 characters from 1 and the
        // port starts at 6. If nothing follows the bracket, the substr is empty and the address is
        // refused.
        auto close = address.find(']');
        if (close == std::string_view::npos || address.substr(close + 1, 1) != ":")
            return fail("invalid socket address syntax");
        host = address.substr(1, close - 1);
        port_text = address.substr(close + 2);
    } else {
        // Splits at the last colon, so "localhost:80" gives the host "localhost" and the port
        // "80".
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return fail("invalid socket address syntax");
        host = address.substr(0, colon);
        port_text = address.substr(colon + 1);
    }
    unsigned port = 0;
    // At most five digits means a value of at most 99999, so the sum below cannot overflow; the
    // range is checked after it.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return fail("invalid socket address syntax");
    for (char ch : port_text) port = port * 10 + static_cast<unsigned>(ch - '0');
    if (port > 65535) return fail("invalid socket address syntax");

    auto& io = *static_cast<asio::io_context*>(rt.native_io_context());
    error_code ec;
    // A literal address is used as it is; only when this fails is the host looked up as a name.
    auto ip = asio::ip::make_address(std::string(host), ec);
    tcp::endpoint endpoint;
    if (!ec) {
        endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(io);
        // This lookup blocks the calling thread, and only the first address found is bound.
        auto found = resolver.resolve(std::string(host), std::string(port_text), tcp::resolver::passive, ec);
        if (ec) return fail(ec.message());
        if (found.empty()) return fail("no address found for " + std::string(host));
        endpoint = found.begin()->endpoint();
    }
    // The strand keeps the accept loop and the close posted by stop() from touching the acceptor
    // at the same time.
    tcp::acceptor acceptor(asio::make_strand(io));
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec.message());
    // Has to be set before bind to have an effect on it.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec.message());
    if (acceptor.bind(endpoint, ec); ec) return fail(ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
    // Asks for the address really bound: with port 0 the system picks a free port, and
    // local_address() then gives that one.
    auto bound = acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    auto core = std::make_shared<Core>(rt, std::move(acceptor), endpoint_text(bound));
    return std::unique_ptr<Server>(std::make_unique<ServerImpl>(std::move(core)));
}

}  // namespace ostrel::http
