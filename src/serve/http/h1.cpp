// HTTP/1.1 over Beast, plain or on a TLS stream; a TLS connection whose handshake chose
// "h2" is handed to h2.cpp.
//
// Invariants (besides those of conn.h):
// 1. An HTTP/1.1 connection reads the next request only after the last answer was written
//    and the last body read or drained whole; a body whose size is not known to be small is
//    drained after its answer (read and dropped, within the drain limit) and the connection
//    then closes, so no request is parsed from a body's bytes.
// 2. 100 Continue is sent only when the handler asks for the body.
// 3. A connection waiting for its next request is idle: a stop closes it at once; a busy
//    one finishes its answer with "connection: close".

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#include "serve/http/conn.h"

namespace ostrel::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Awaits a value handed to a callback on any thread; resumes on the coroutine's executor.
// Not a coroutine itself. One whose lambda captures by value something with a destructor is
// held in a named local before co_await: g++ 12 may destroy temporaries of a co_await
// expression twice.
template <class T, class Begin>
asio::awaitable<T> from_callback(Begin begin) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [begin = std::move(begin)](auto handler) mutable {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            begin([h](T value) {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
            });
        },
        asio::use_awaitable);
}

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool bad_header_text(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Where the head at the start of `bytes` ends (after its empty line), or npos while it is not
// whole. A bare line feed ends a line here as well, so that Beast refuses such a head at once.
std::size_t head_end(std::string_view bytes) {
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

// A header line continued on the next (obs-fold): a line of the head after the first that
// begins with a space or a tab.
bool folded(std::string_view head) {
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1))
        if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
    return false;
}

// A byte that may stand in a method (a token).
bool token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the bytes a head begins with can no longer become a request line: a method of other
// than token bytes, or a control byte in the line. Such a head is refused as soon as it is
// seen, not once its line end (which may never come) or the head's time limit does.
bool hopeless_request_line(std::string_view held) {
    auto line = held.substr(0, held.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);  // the line's end, or the start of it
    auto space = line.find(' ');
    if (space == 0) return true;
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (i < space ? !token_char(c) : (c < 0x20 || c == 0x7f)) return true;
    }
    return false;
}

// The version at the end of a whole request line ("HTTP/1.1"); none when it has no such end,
// which Beast then refuses.
struct LineVersion {
    int major;
    int minor;
    std::size_t minor_at;  // where the minor digit is in the head
};
std::optional<LineVersion> line_version(std::string_view head) {
    auto line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 9 || line[line.size() - 9] != ' ') return std::nullopt;
    auto v = line.substr(line.size() - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return std::nullopt;
    return LineVersion{v[5] - '0', v[7] - '0', line.size() - 1};
}

// A parsed head refused: the status and the text of its answer.
struct Refusal {
    int status;
    const char* text;
};

// The authority of an absolute-form target ("host:port" of "http://host:port/path"), or none
// for a target in origin form.
std::optional<std::string_view> absolute_authority(std::string_view target) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (target.size() > scheme.size() && same_text(target.substr(0, scheme.size()), scheme)) {
            auto rest = target.substr(scheme.size());
            return rest.substr(0, rest.find_first_of("/?#"));
        }
    }
    return std::nullopt;
}

// Whether a parsed head could be read two ways by the servers in front of or behind this
// one (request smuggling): a Transfer-Encoding repeated or beside a Content-Length, a missing
// or repeated Host, a target neither a path nor absolute, an absolute target naming another
// host than the Host header (this store is reached by its Host; a proxy's request for another
// is not served). Codings whose last is not chunked leave the body's end unknown (as does
// chunked applied twice); any other than exactly "chunked" is one this store cannot read.
template <class Fields>
std::optional<Refusal> refusal_of(const bhttp::request_header<Fields>& msg) {
    constexpr Refusal bad{400, "the request could not be read"};
    auto te = msg.count(bhttp::field::transfer_encoding);
    if (te > 1 || (te == 1 && msg.count(bhttp::field::content_length) > 0)) return bad;
    if (te == 1 && !same_text(msg[bhttp::field::transfer_encoding], "chunked")) {
        std::string_view codings = msg[bhttp::field::transfer_encoding];
        std::string_view last;
        bool chunked_before = false;
        while (!codings.empty()) {
            auto comma = codings.find(',');
            auto coding = codings.substr(0, comma);
            codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            chunked_before = chunked_before || same_text(last, "chunked");
            last = coding;
        }
        if (!same_text(last, "chunked") || chunked_before) return bad;
        return Refusal{501, "the request's transfer coding is not one this store reads"};
    }
    auto hosts = msg.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return bad;
    std::string_view target = msg.target();
    auto authority = absolute_authority(target);
    if (!target.starts_with("/") && !authority) return bad;
    if (authority && (hosts == 0 || !same_text(*authority, msg[bhttp::field::host])))
        return Refusal{400, "the request names another host than this store"};
    return std::nullopt;
}

// The status line and header of an HTTP/1.1 answer.
// An HTTP/1.0 peer keeps the connection only when told it is kept.
std::string head_of(const Response& r, std::uint64_t length, bool keep_alive, bool http10 = false) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status);
    auto reason = reason_phrase(r.status);
    head += ' ';
    head += reason.empty() ? std::string_view("Unknown") : reason;
    head += "\r\n";
    for (const auto& [name, value] : r.headers) {
        if (name.empty() || bad_header_text(name) || bad_header_text(value)) continue;
        if (same_text(name, "content-length") || same_text(name, "transfer-encoding") ||
            same_text(name, "connection") || same_text(name, "date"))
            continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // Every answer carries the time it was made, as a server with a clock must send: the
    // machine's own clock, as the peer reads it, not the store's Clock; it is no data of ours.
    head += "date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
    if (!bodiless_status(r.status)) head += "content-length: " + std::to_string(length) + "\r\n";
    if (!keep_alive) head += "connection: close\r\n";
    else if (http10) head += "connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// The longest body left unread after which the connection is kept, once it is drained.
constexpr std::uint64_t kDrainLimit = 16 * 1024 * 1024;
// How long a closing connection goes on reading once it shut its sending side.
constexpr auto kLinger = std::chrono::seconds(2);
// The room a body is read into at a time.
constexpr std::size_t kBodyRead = 256 * 1024;
// The most of a body read piecewise that is read ahead of its handler.
constexpr std::size_t kReadAhead = 4 * kBodyPiece;
// The largest answer body copied behind its head to be written at once.
constexpr std::size_t kBodyWithHead = 16 * 1024;

// A request body taken into a string as it comes. Beast's string body resizes before each
// copy, writing every byte twice (once as zero); this one appends what it was given.
struct BodyString {
    using value_type = std::string;

    class reader {
    public:
        template <bool IsRequest, class Fields>
        reader(bhttp::header<IsRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > body_.max_size()) {
                ec = bhttp::error::buffer_overflow;
                return;
            }
            body_.reserve(static_cast<std::size_t>(*length));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            const std::size_t extra = asio::buffer_size(buffers);
            if (extra > body_.max_size() - body_.size()) {
                ec = bhttp::error::buffer_overflow;
                return 0;
            }
            for (auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
            return extra;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// The body of the request being served. Its transitions are listed below, each made through
// H1Conn's move_body, which asserts it. A request starts only from None or Done: Unread,
// Reading and Broken at the end of an answer close the connection (invariant 1).
enum class BodyState { None, Unread, Reading, Done, Broken };

bool may_move(BodyState from, BodyState to) {
    using enum BodyState;
    static constexpr Transition kMoves[] = {
        {of({None, Done}), of({None, Unread})},  // a new request's head is read (Unread: a body follows)
        {of({Unread}), of({Reading})},           // the handler asks for the body
        {of({Unread}), of({Done, Broken})},      // a body left unread is drained after the answer
        {of({Reading}), of({Done, Broken})},     // the body was read whole, or its read failed
    };
    return listed(kMoves, from, to);
}

// The pump of a body its handler reads piecewise (run_pump). Its transitions are listed
// below, each made through H1Conn's move_pump, which asserts it. The pump runs in Reading and
// Stopping only; the connection waits for it to leave them before it reads the next
// request (invariant 1).
enum class PumpState { Idle, Reading, Stopping, Ended, Stopped };

bool may_move(PumpState from, PumpState to) {
    using enum PumpState;
    static constexpr Transition kMoves[] = {
        {of({Idle, Ended, Stopped}), of({Idle})},  // a new request's head is read
        {of({Idle}), of({Reading})},               // the handler asks for the first piece: the pump starts
        {of({Reading}), of({Ended})},              // the body came whole, or its read failed (`ec`)
        {of({Reading}), of({Stopping})},           // the handler answered, or the connection closes
        {of({Stopping}), of({Ended})},             // the read under way was the body's last, or failed
        {of({Stopping}), of({Stopped})},           // the pump let go before the body's end
    };
    return listed(kMoves, from, to);
}

// Stream: tcp::socket, TlsStream, or MemoryStream (the fuzz targets').
template <class Stream>
class H1Conn final : public Conn, public std::enable_shared_from_this<H1Conn<Stream>> {
    static constexpr bool Tls = std::is_same_v<Stream, TlsStream>;

public:
    H1Conn(Stream stream, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx)
        : ex_(stream.get_executor()), stream_(std::move(stream)), tls_(std::move(tls)),
          ctx_(std::move(ctx)), watchdog_(ex_) {}

    void start() {
        auto self = this->shared_from_this();
        asio::co_spawn(ex_, [self]() { return self->run(); }, asio::detached);
    }
    void on_stop() override {
        asio::post(ex_, [self = this->shared_from_this()] {
            self->thread_.assert_here();
            self->stopping_ = true;
            if (self->idle_) self->close();
        });
    }
    void cut() override {
        asio::post(ex_, [self = this->shared_from_this()] {
            self->thread_.assert_here();
            self->close();
        });
    }

    // The body source of the request being served.
    class Body final : public BodySource {
    public:
        Body(std::weak_ptr<H1Conn> conn, std::uint64_t serial) : conn_(std::move(conn)), serial_(serial) {}
        void read_all(std::uint64_t limit, std::function<void(BodyResult)> done) override {
            read(std::move(done), [limit, serial = serial_](const std::shared_ptr<H1Conn>& c) {
                return c->read_body(limit, serial);
            });
        }
        void read_some(std::uint64_t limit, std::function<void(BodyResult)> done) override {
            read(std::move(done), [limit, serial = serial_](const std::shared_ptr<H1Conn>& c) {
                return c->read_body_piece(limit, serial);
            });
        }

    private:
        // Runs `read` on the connection's thread and hands its result to `done`.
        template <class Read>
        void read(std::function<void(BodyResult)> done, Read read) {
            auto c = conn_.lock();
            if (!c) {
                done(tl::unexpected(BodyFailure::Broken));
                return;
            }
            asio::co_spawn(
                c->ex_,
                [c, read]() {
                    c->thread_.assert_here();
                    return read(c);
                },
                [done = std::move(done)](std::exception_ptr e, BodyResult r) {
                    done(e ? BodyResult(tl::unexpected(BodyFailure::Broken)) : std::move(r));
                });
        }

        std::weak_ptr<H1Conn> conn_;
        std::uint64_t serial_;  // the request it belongs to
    };

private:
    void move_body(BodyState to) {
        thread_.assert_here();
        assert(may_move(body_state_, to) && "HTTP/1.1 body state: transition not allowed");
        body_state_ = to;
    }

    void move_pump(PumpState to) {
        thread_.assert_here();
        assert(may_move(pump_.state, to) && "HTTP/1.1 pump state: transition not allowed");
        pump_.state = to;
    }
    [[nodiscard]] bool pump_runs() const {
        return pump_.state == PumpState::Reading || pump_.state == PumpState::Stopping;
    }

    // A pump waiting for its handler is let go too: what it waits on holds the connection.
    void close() {
        close_transport(stream_);
        stop_pump();
    }
    void arm(std::chrono::steady_clock::duration d) {
        watchdog_.expires_after(d);
        watchdog_.async_wait([w = this->weak_from_this()](const error_code& ec) {
            if (ec) return;
            if (auto s = w.lock()) {
                s->thread_.assert_here();
                s->close();
            }
        });
    }
    void disarm() { watchdog_.cancel(); }

    asio::awaitable<void> run() {
        auto self = this->shared_from_this();
        thread_.assert_here();
        if constexpr (Tls) {
            idle_ = true;
            arm(ctx_.limits.handshake);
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
            SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
            if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
                start_h2(std::move(stream_), tls_, ctx_);
                ctx_.registry->remove(this);
                co_return;
            }
        }
        while (co_await one_request()) {
        }
        close();
        ctx_.registry->remove(this);
    }

    asio::awaitable<bool> write_all(std::string_view bytes) {
        arm(ctx_.limits.stall);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kTuple);
        disarm();
        co_return !ec;
    }

    // Answers a request that could not be read, then closes.
    asio::awaitable<void> refuse(int status, const char* text) {
        auto r = Response::text(status, text);
        std::string whole = head_of(r, r.body.size(), false) + r.body;
        co_await write_all(whole);
    }

    // Serves one request; false when the connection is to end.
    asio::awaitable<bool> one_request() {
        bhttp::request_parser<bhttp::empty_body> header;
        header.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        header.body_limit(boost::none);
        idle_ = buffer_.size() == 0;
        if (stopping_ && idle_) co_return false;
        if (idle_) {
            // Waiting for the next request has its own, longer limit than reading its head.
            arm(ctx_.limits.idle);
            auto [first_ec, got] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), kTuple);
            disarm();
            if (first_ec) co_return false;
            buffer_.commit(got);
            idle_ = false;
        }
        // The whole head within one deadline, however slowly its bytes come.
        arm(ctx_.limits.head);
        auto got_head = co_await read_head_bytes();
        error_code ec;
        if (got_head == Head::Whole) {
            auto [read_ec, n] = co_await bhttp::async_read_header(stream_, buffer_, header, kTuple);
            ec = read_ec;
        }
        disarm();
        idle_ = false;
        if (got_head == Head::Broken) co_return false;
        std::optional<Refusal> refused;
        if (got_head == Head::Whole && !ec) refused = refusal_of(header.get());
        if (got_head == Head::Whole && !ec && !refused) {
            parser_.emplace(std::move(header));
        } else {
            if (got_head == Head::TooLarge || ec == bhttp::error::header_limit)
                co_await refuse(431, "the request's header is too large");
            else if (got_head == Head::OtherVersion)
                co_await refuse(505, "the request's HTTP version is not one this store speaks");
            else if (refused)
                co_await refuse(refused->status, refused->text);
            else if (got_head == Head::Folded || got_head == Head::Hopeless || !ec ||
                     (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message))
                co_await refuse(400, "the request could not be read");
            co_return false;
        }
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
        move_body(parser_->is_done() ? BodyState::None : BodyState::Unread);
        drain_until_ = std::chrono::steady_clock::time_point::max();
        ++serial_;
        move_pump(PumpState::Idle);
        if (body_state_ == BodyState::Unread) req->body = std::make_shared<Body>(this->weak_from_this(), serial_);
        auto expect = req->header("expect");
        expect_continue_ = body_state_ == BodyState::Unread && msg.version() >= 11 && expect &&
                           same_text(*expect, "100-continue");
        continue_sent_ = false;
        bool keep = parser_->keep_alive();
        bool head_only = msg.method() == bhttp::verb::head;

        auto handled = from_callback<Prepared>(
            [this, req](std::function<void(Prepared)> done) { run_handler(ctx_, *req, std::move(done)); });
        Prepared answer = co_await std::move(handled);
        req->body.reset();
        // A pump still reading is let finish the read under way before anything more is done
        // with the connection.
        if (stop_pump())
            co_await from_callback<bool>([this](std::function<void(bool)> done) {
                pump_.exit_waiter = [done = std::move(done)] { done(true); };
            });
        // Answered once the body came whole, though before its last piece was taken.
        if (pump_.state == PumpState::Ended && !pump_.ec && body_state_ == BodyState::Reading)
            move_body(BodyState::Done);
        // Answered in the middle of a body read in pieces: the rest is drained as well when
        // the pump let go of it in order, and the connection then closes.
        const bool cut_mid_body = pump_.state != PumpState::Idle && body_state_ == BodyState::Reading;

        // The rest of a body is drained after an answer that came before it was read: a
        // client that sends its whole body before it reads (Python's urllib3 and requests do)
        // sees the answer only if the body is taken; closed under it, it sees a reset. The
        // connection is kept after a body known to be small, or chunked, that ends in time.
        bool drain = cut_mid_body && pump_.state == PumpState::Stopped;
        if (body_state_ == BodyState::Unread) {
            auto length = parser_->content_length_remaining();
            if (expect_continue_ && !continue_sent_) {
                keep = false;  // the peer may or may not send it now
            } else {
                drain = true;  // a request's body has a length or is chunked
                if (!parser_->chunked() && !(length && *length <= kDrainLimit)) keep = false;
            }
        } else if (body_state_ == BodyState::Reading || body_state_ == BodyState::Broken) {
            keep = false;
        }
        if (stopping_) keep = false;

        const Response& r = answer.response;
        bool send_body = !head_only && !bodiless_status(r.status);
        std::uint64_t length = answer.file ? answer.file_size : r.body.size();
        std::string head = head_of(r, length, keep, req->http_version == 10);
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
        // What the answer holds (a chunk's share of the answers' memory) goes before a drain
        // that may take its whole limit.
        answer = Prepared{};
        if (drain) keep = co_await drain_body() && keep;
        if (!keep && (drain || cut_mid_body || body_state_ == BodyState::Unread)) co_await linger();
        co_return keep && !stopping_;
    }

    enum class Head { Whole, Folded, TooLarge, Hopeless, OtherVersion, Broken };

    // Reads until the buffer holds a whole head, so that its raw lines are looked at before
    // Beast, which takes a folded line as part of the one before, parses it, and refuses every
    // version but 1.0 and 1.1 alike. A later HTTP/1 minor version is served as 1.1, as its peer
    // must accept.
    asio::awaitable<Head> read_head_bytes() {
        for (;;) {
            auto* bytes = static_cast<char*>(buffer_.data().data());
            std::string_view held(bytes, buffer_.size());
            if (hopeless_request_line(held)) co_return Head::Hopeless;
            if (auto end = head_end(held.substr(0, kHeaderLimit + 3)); end != std::string_view::npos) {
                if (auto v = line_version(held.substr(0, end))) {
                    if (v->major != 1) co_return Head::OtherVersion;
                    if (v->minor > 1) bytes[v->minor_at] = '1';
                }
                co_return folded(held.substr(0, end)) ? Head::Folded : Head::Whole;
            }
            if (held.size() > kHeaderLimit + 2) co_return Head::TooLarge;
            auto [ec, got] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), kTuple);
            if (ec) co_return Head::Broken;
            buffer_.commit(got);
        }
    }

    // Reads some more of the body into the parser, as Beast's async_read_some does, with one
    // difference: a chunked body is handed over five bytes at least. Beast's chunk parser
    // (Boost 1.81) asserts that it has five once it has seen the last chunk's line and waits
    // for the rest, so a body sent a byte at a time would end the process; the end of every
    // chunked body ("0" CRLF CRLF) is five bytes, so no body waits for bytes that never come.
    asio::awaitable<std::pair<error_code, std::size_t>> read_body_some() {
        std::size_t used = 0;
        for (;;) {
            if (buffer_.size() > 0 && (!parser_->chunked() || buffer_.size() >= 5)) {
                error_code ec;
                auto n = parser_->put(buffer_.data(), ec);
                buffer_.consume(n);
                used += n;
                if (ec != bhttp::error::need_more) co_return std::pair{ec, used};
            }
            auto [ec, got] = co_await stream_.async_read_some(buffer_.prepare(kBodyRead), kTuple);
            buffer_.commit(got);
            if (ec == asio::error::eof) {
                error_code end;
                parser_->put_eof(end);
                if (!end && !parser_->is_done()) end = bhttp::error::partial_message;
                co_return std::pair{end, used};
            }
            if (ec) co_return std::pair{ec, used};
        }
    }

    // Reads the rest of the body into the parser, giving it up when it stalls or comes more
    // slowly than the least rate; `drop` lets go of each piece once parsed. The watchdog is set
    // once and looks at how far the body came when it wakes, not set again for every piece.
    asio::awaitable<error_code> read_rest(bool drop) {
        body_began_ = body_last_ = std::chrono::steady_clock::now();
        body_received_ = 0;
        watching_body_ = true;
        arm_body();
        error_code ec;
        while (!ec && !parser_->is_done()) {
            auto [read_ec, n] = co_await read_body_some();
            ec = read_ec;
            body_received_ += n;
            body_last_ = std::chrono::steady_clock::now();
            if (drop) parser_->get().body().clear();
        }
        watching_body_ = false;
        disarm();
        co_return ec;
    }

    // A body that keeps below its least rate is cut; a drain at its limit ends its read,
    // so that the connection closes in order (linger).
    void arm_body() {
        watchdog_.expires_at(
            std::min(body_deadline(ctx_.limits, body_began_, body_received_, body_last_), drain_until_));
        watchdog_.async_wait([w = this->weak_from_this()](const error_code& ec) {
            if (ec) return;
            auto s = w.lock();
            if (!s) return;
            s->thread_.assert_here();
            if (!s->watching_body_) return;
            const auto now = std::chrono::steady_clock::now();
            if (now >= body_deadline(s->ctx_.limits, s->body_began_, s->body_received_, s->body_last_)) {
                s->close();
            } else if (now >= s->drain_until_) {
                cancel_reads(s->stream_);
            } else {
                s->arm_body();
            }
        });
    }

    asio::awaitable<bool> send_file(const Prepared& answer) {
        const std::size_t read = answer.part ? kPartPiece : 16 * kFilePiece;
        const std::size_t write = answer.part ? kPartPiece : kFilePiece;
        std::uint64_t offset = 0;
        while (offset < answer.file_size) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(answer.file_size - offset, read));
            auto reading = from_callback<std::optional<std::string>>(
                [this, &answer, offset, n](std::function<void(std::optional<std::string>)> done) {
                    read_piece(ctx_.runtime, answer.file, answer.file_offset + offset, n, answer.check,
                               std::move(done));
                });
            auto piece = co_await std::move(reading);
            if (!piece) co_return false;  // the length is out; the peer sees the answer cut short
            for (std::size_t at = 0; at < piece->size(); at += write)
                if (!co_await write_all(std::string_view(*piece).substr(at, write))) co_return false;
            offset += n;
        }
        co_return true;
    }

    // Begins reading the body within `limit`: refuses a declared length past it, and sends the
    // 100 Continue the peer may wait for. None when the body may be read.
    asio::awaitable<std::optional<BodyFailure>> begin_body(std::uint64_t limit) {
        if (auto declared = parser_->content_length(); declared && *declared > limit) co_return BodyFailure::TooLarge;
        move_body(BodyState::Reading);
        if (expect_continue_) {
            continue_sent_ = true;
            if (!co_await write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
                move_body(BodyState::Broken);
                co_return BodyFailure::Broken;
            }
        }
        parser_->body_limit(limit == UINT64_MAX ? boost::optional<std::uint64_t>() : limit);
        // Beast reads as much as the buffer holds free, at least 512 bytes: a body is read
        // in large pieces only when the buffer has room for them.
        buffer_.reserve(kBodyRead);
        co_return std::nullopt;
    }

    static BodyFailure failure_of(const error_code& ec) {
        return ec == bhttp::error::body_limit ? BodyFailure::TooLarge : BodyFailure::Broken;
    }

    asio::awaitable<BodyResult> read_body(std::uint64_t limit, std::uint64_t serial) {
        // A body source kept past its request must not read the next request's body.
        if (serial != serial_ || body_state_ != BodyState::Unread) co_return tl::unexpected(BodyFailure::Broken);
        if (auto refused = co_await begin_body(limit)) co_return tl::unexpected(*refused);
        error_code ec = co_await read_rest(false);
        if (ec) {
            move_body(BodyState::Broken);
            co_return tl::unexpected(failure_of(ec));
        }
        move_body(BodyState::Done);
        co_return std::move(parser_->get().body());
    }

    // The next piece of a body read piecewise. The pump reads the body ahead of the handler,
    // so that the peer's bytes come while it works on the piece before.
    asio::awaitable<BodyResult> read_body_piece(std::uint64_t limit, std::uint64_t serial) {
        if (serial != serial_) co_return tl::unexpected(BodyFailure::Broken);
        if (pump_.state != PumpState::Idle && body_state_ == BodyState::Done) co_return std::string{};
        if (body_state_ == BodyState::Unread) {
            if (auto refused = co_await begin_body(limit)) co_return tl::unexpected(*refused);
            pump_.ec = {};
            move_pump(PumpState::Reading);
            asio::co_spawn(ex_, [self = this->shared_from_this()]() { return self->run_pump(); }, asio::detached);
        } else if (pump_.state == PumpState::Idle || body_state_ != BodyState::Reading) {
            co_return tl::unexpected(BodyFailure::Broken);
        }
        while (pump_.state != PumpState::Ended && pump_.state != PumpState::Stopped &&
               parser_->get().body().size() < kBodyPiece)
            co_await from_callback<bool>([this](std::function<void(bool)> done) {
                pump_.piece_waiter = [done = std::move(done)] { done(true); };
            });
        // The connection closed and the pump let go before the body's end: no more comes.
        if (pump_.state == PumpState::Stopped && parser_->get().body().size() < kBodyPiece) {
            move_body(BodyState::Broken);
            co_return tl::unexpected(BodyFailure::Broken);
        }
        if (pump_.ec) {
            move_body(BodyState::Broken);
            co_return tl::unexpected(failure_of(pump_.ec));
        }
        std::string piece = std::exchange(parser_->get().body(), std::string());
        if (pump_.state == PumpState::Ended) move_body(BodyState::Done);
        wake(pump_.room_waiter);
        co_return piece;
    }

    static void wake(std::function<void()>& waiter) {
        if (auto w = std::exchange(waiter, nullptr)) w();
    }

    // Reads the body of a request read piecewise into the parser until it is whole, holding
    // at most kReadAhead of it: when the handler lags, the pump waits, and that wait is left
    // out of the peer's least rate. Ends when the body does, or when the handler answered.
    asio::awaitable<void> run_pump() {
        using Clock = std::chrono::steady_clock;
        body_began_ = body_last_ = Clock::now();
        body_received_ = 0;
        watching_body_ = true;
        arm_body();
        while (pump_.state == PumpState::Reading) {
            if (parser_->get().body().size() >= kReadAhead) {
                watching_body_ = false;
                disarm();
                const auto paused = Clock::now();
                co_await from_callback<bool>([this](std::function<void(bool)> done) {
                    pump_.room_waiter = [done = std::move(done)] { done(true); };
                });
                if (pump_.state != PumpState::Reading) break;
                const auto now = Clock::now();
                body_began_ += now - paused;
                body_last_ = now;
                watching_body_ = true;
                arm_body();
                continue;
            }
            auto [ec, n] = co_await read_body_some();
            body_received_ += n;
            body_last_ = Clock::now();
            if (ec || parser_->is_done()) {
                pump_.ec = ec;
                move_pump(PumpState::Ended);
                wake(pump_.piece_waiter);
                break;
            }
            if (parser_->get().body().size() >= kBodyPiece) wake(pump_.piece_waiter);
        }
        watching_body_ = false;
        disarm();
        if (pump_.state == PumpState::Stopping) move_pump(PumpState::Stopped);
        // A handler still waiting for a piece learns that none comes (the close can meet a
        // read that had already ended well, so nothing else wakes it).
        wake(pump_.piece_waiter);
        wake(pump_.exit_waiter);
    }

    // The handler answered, or the connection closes: a pump waiting for the handler to take
    // more ends. True when the pump still runs, to end once its read under way is done.
    bool stop_pump() {
        if (!pump_runs()) return false;
        if (pump_.state == PumpState::Reading) move_pump(PumpState::Stopping);
        wake(pump_.room_waiter);
        return true;
    }

    // Reads and drops the rest of a body, whatever its length, for at most the drain limit;
    // false when it did not end by then or could not be read. What it drops is held a read at
    // a time, and counts against no budget of bodies: its request was answered.
    asio::awaitable<bool> drain_body() {
        parser_->get().body().clear();
        parser_->body_limit(boost::none);
        buffer_.reserve(kBodyRead);
        drain_until_ = std::chrono::steady_clock::now() + ctx_.limits.drain;
        error_code ec = co_await read_rest(true);
        if (ec) {
            move_body(BodyState::Broken);
            co_return false;
        }
        move_body(BodyState::Done);
        co_return true;
    }

    // Closes on a body that may still be coming as RFC 9112 asks: shuts the sending side, so
    // that the peer reads the answer to its end, then reads and drops a little more, up to
    // the peer's own close, before closing; never past the drain's limit. A socket closed
    // with bytes unread resets the connection, and the peer may lose the answer with it.
    asio::awaitable<void> linger() {
        shut_sending(stream_);
        const auto now = std::chrono::steady_clock::now();
        const auto until = std::min(now + kLinger, drain_until_);
        if (until <= now) co_return;
        arm(until - now);
        std::array<char, 16384> scratch{};
        std::size_t total = 0;
        while (total < 4 * 1024 * 1024) {
            auto [rec, n] = co_await beast::get_lowest_layer(stream_).async_read_some(asio::buffer(scratch), kTuple);
            if (rec) break;
            total += n;
        }
        disarm();
    }

    asio::any_io_executor ex_;
    Stream stream_;
    std::shared_ptr<asio::ssl::context> tls_;
    ConnContext ctx_;
    asio::steady_timer watchdog_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<BodyString>> parser_;
    BodyState body_state_ = BodyState::None;
    std::uint64_t serial_ = 0;  // of the request being served
    // How far the body being read came, for the watchdog.
    std::chrono::steady_clock::time_point body_began_;
    std::chrono::steady_clock::time_point body_last_;
    std::uint64_t body_received_ = 0;
    bool watching_body_ = false;
    // When the drain of the body being drained ends, and the connection's lingering with it.
    std::chrono::steady_clock::time_point drain_until_ = std::chrono::steady_clock::time_point::max();
    // The body of a request its handler reads piecewise.
    struct Pump {
        PumpState state = PumpState::Idle;  // Idle: the handler reads no body in pieces
        error_code ec;                      // of the read that ended the body, in Ended
        std::function<void()> piece_waiter;  // the handler, waiting for a piece
        std::function<void()> room_waiter;   // the pump, waiting for the handler to take one
        std::function<void()> exit_waiter;   // the connection, waiting for the pump to end
    } pump_;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool idle_ = false;
    bool stopping_ = false;
    OwnThread thread_;
};

template <class Stream>
void launch(Stream stream, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx) {
    auto registry = ctx.registry;
    auto c = std::make_shared<H1Conn<Stream>>(std::move(stream), std::move(tls), std::move(ctx));
    registry->add(c);
    c->start();
}

}  // namespace

void start_h1(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx) {
    if (tls) {
        TlsStream stream(std::move(socket), *tls);
        launch(std::move(stream), std::move(tls), std::move(ctx));
    } else {
        launch(std::move(socket), nullptr, std::move(ctx));
    }
}

void start_h1(MemoryStream stream, ConnContext ctx) { launch(std::move(stream), nullptr, std::move(ctx)); }

}  // namespace ostrel::http::detail
