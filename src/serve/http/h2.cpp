// HTTP/2 over TLS with nghttp2: many streams per connection, each request handed to the
// handler on its own, its DATA kept until the handler reads the body.
//
// Invariants (besides those of conn.h):
// 1. The nghttp2 session is touched on the connection's own io thread only (the one
//    io_context it lives on, which that thread alone runs), and never from inside one of its
//    own callbacks by a handler: handlers are started once nghttp2 has returned
//    from the bytes read, and an answer given later comes back by a post (one given at once
//    is submitted at once, before the connection flushes).
// 2. A stream's record lives until nghttp2 closes the stream; a handler that answers later
//    finds it closed and its answer is dropped.
// 3. After a stop the connection sends GOAWAY, takes no new streams, and ends when nghttp2
//    neither wants to read nor to write (every open stream finished).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "serve/http/conn.h"

namespace ostrel::http::detail {

namespace {

using boost::system::error_code;

constexpr std::uint32_t kMaxStreams = 100;
// What of its body a stream may send before its handler asks for it: bytes nobody has yet
// agreed to take, so few.
constexpr std::int32_t kUnreadWindow = 64 * 1024;
// The window of a body being read.
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
// The connection's window: what the streams not yet read may hold here all told, and more for
// each body being read, up to the most.
constexpr std::int32_t kConnectionWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindowMost = 32 * 1024 * 1024;
// What of a body may still come after its answer is made for the answer to wait for it.
constexpr std::uint64_t kDrainAfterAnswer = 4 * 1024 * 1024;
// An answer given while much of its body is still to come: the stream is reset only a while
// after the answer went out, its body taken in and dropped till then (with the window kept
// open for it), so that a peer still sending reads the answer before the reset. Some clients
// (libcurl 7.88) drop an answer whose reset comes in the same write. A connection takes at
// most kLingerBytes for all its streams lingering so, each held to a window of kLingerWindow,
// and a stream lingers at least kLingerLeast and at most kLingerMost.
constexpr std::uint64_t kLingerBytes = 1024 * 1024;
constexpr std::int32_t kLingerWindow = 256 * 1024;
constexpr std::chrono::milliseconds kLingerLeast{100};
constexpr std::chrono::milliseconds kLingerMost{1000};
// An answer's file is read in pieces of this size (a chunk in its pack in larger ones, as over
// HTTP/1.1: a restore reads many), and a connection holds at most this much of its streams'
// pieces at once: a peer granting windows it never reads from holds no more. Two large pieces,
// so that one is read while the other is sent.
constexpr std::size_t kFileRead = 16 * kFilePiece;
constexpr std::size_t kAnswerRoom = 2 * kPartPiece;
static_assert(kAnswerRoom >= kFileRead && kAnswerRoom >= kPartPiece);
// The most of nghttp2's output gathered into one write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// A stream answered before its body came whole (refused at its head, then drained or reset)
// costs the peer a head and the store a handler's work. Such answers are counted against
// the connection as nghttp2 counts the peer's resets, in a bucket of kEarlyBurst refilled by
// kEarlyRate a second; a connection that empties it is ended with a GOAWAY.
constexpr double kEarlyBurst = 100;
constexpr double kEarlyRate = 10;

bool connection_header(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "content-length";
}

using Clock = std::chrono::steady_clock;

// What a stream is at, in four states that move for reasons of their own: what the peer sent,
// what the handler took of the body, the answer, and the read of the answer's file. Each is
// changed only through its move_* (H2Conn), which asserts that the change is listed in its
// table here.

// What the peer sent.
enum class Inbound { Head, Body, Ended };
bool may_move(Inbound from, Inbound to) {
    using enum Inbound;
    static constexpr Transition kMoves[] = {
        {of({Head}), of({Body, Ended})},  // the head came whole and went to the handler (Ended: no body)
        {of({Body}), of({Ended})},        // the END_STREAM of the last DATA or of the trailers came
    };
    return listed(kMoves, from, to);
}

// What the handler took of the body.
enum class BodyRead { Unread, Waiting, Pieces, Taken };
bool may_move(BodyRead from, BodyRead to) {
    using enum BodyRead;
    static constexpr Transition kMoves[] = {
        {of({Unread}), of({Waiting})},  // the handler asks for the whole body before it came whole
        {of({Unread}), of({Pieces})},   // the handler asks for its first piece
        // Handed over whole, its last piece given, refused as too large, broken by the stream's
        // end, or dropped under a held answer (whatever the handler had asked).
        {of({Unread, Waiting, Pieces, Taken}), of({Taken})},
    };
    return listed(kMoves, from, to);
}

// The answer.
enum class Answer { None, Held, Sending, Sent, Lingering };
bool may_move(Answer from, Answer to) {
    using enum Answer;
    static constexpr Transition kMoves[] = {
        {of({None}), of({Held})},                  // made before the last of a small body came
        {of({Held}), of({None})},                  // the stream closed first: the held answer is dropped
        {of({None, Held}), of({Sending, Sent})},   // handed to nghttp2, with a body to send or without one
        {of({Sending}), of({Sent})},               // the last of its body went to nghttp2, or a reset or close
        {of({Sent}), of({Lingering})},             // it went whole while the peer still sends its body
        {of({Lingering}), of({Sent})},             // the reset is sent, or the stream closed
    };
    return listed(kMoves, from, to);
}

// The next piece of an answer's file.
enum class FilePiece { None, Waiting, Reading };
bool may_move(FilePiece from, FilePiece to) {
    using enum FilePiece;
    static constexpr Transition kMoves[] = {
        {of({None}), of({Waiting})},  // the connection has no room for it yet (in waiting_)
        {of({Waiting}), of({None})},  // room came: nghttp2 asks for it again
        {of({None}), of({Reading})},  // read on the blocking pool
        {of({Reading}), of({None})},  // read, or its read failed (the stream is reset)
    };
    return listed(kMoves, from, to);
}

// Four facts stay bools, being no states of these: `closed` (nghttp2 may close a stream in
// any of them, and a body already whole is still given after it), `reading` (the stream's
// count in the connection's window, set_reading), `head_too_large` and `part` (what the
// request's head and the answer's file are).

struct H2Stream {
    std::int32_t id = 0;
    Request req;
    std::size_t header_bytes = 0;
    bool head_too_large = false;  // its header list passed kHeaderLimit: answered 431
    Clock::time_point begun;  // when its head began to come
    Inbound inbound = Inbound::Head;
    // The body as it comes.
    std::string body;
    std::uint64_t received = 0;
    std::size_t unconsumed = 0;  // taken in but not yet given back to the peer's window
    bool closed = false;       // nghttp2 closed the stream
    BodyRead body_read = BodyRead::Unread;
    bool reading = false;      // counted in reading_: the handler waits for the body or its pieces
    Clock::time_point piece_given;  // when the handler was given its last piece
    std::optional<std::uint64_t> declared;
    std::optional<std::uint64_t> want_limit;  // a read waiting for the rest
    std::function<void(BodyResult)> want_done;
    Clock::time_point read_began;  // when the handler asked for the body
    Clock::time_point last_data;   // when the last of it came
    std::uint64_t read_received = 0;  // what came since the handler asked
    // The answer.
    Answer answer = Answer::None;
    std::string out;
    std::size_t out_at = 0;
    std::shared_ptr<const platform::File> file;
    std::uint64_t file_left = 0;
    std::uint64_t file_offset = 0;
    FilePiece piece = FilePiece::None;
    bool part = false;           // the file is a part of one, sent in frames as large as may be
    std::shared_ptr<PieceCheck> check;  // of the part's pieces, when it has one
    std::shared_ptr<const void> keep;   // the answer's, while `out` holds its body
    std::size_t room = 0;        // of the connection's kAnswerRoom, held by this stream's piece
    // An answer made before the last of a small body came (Answer::Held): a peer that sees
    // its answer first may stop sending and leave the stream open.
    std::optional<Prepared> held;
    Clock::time_point progress;     // when the answer last moved (Answer::Sending)
    // Answer::Lingering, answered whole while its body still comes: what comes is dropped
    // until the reset.
    Clock::time_point linger_began;
    std::uint64_t lingered = 0;  // of the connection's kLingerBytes, taken by this stream
};

// An answer is given to nghttp2 (whether or not all of it went).
bool answered(const H2Stream& s) {
    return s.answer == Answer::Sending || s.answer == Answer::Sent || s.answer == Answer::Lingering;
}

// What carries a connection: TLS, or memory for the fuzz targets.
using H2Transport = std::variant<TlsStream, MemoryStream>;

asio::any_io_executor executor_of(H2Transport& t) {
    return std::visit([](auto& s) { return asio::any_io_executor(s.get_executor()); }, t);
}

class H2Conn final : public Conn, public std::enable_shared_from_this<H2Conn> {
public:
    H2Conn(H2Transport stream, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx)
        : ex_(executor_of(stream)), stream_(std::move(stream)), tls_(std::move(tls)), ctx_(std::move(ctx)),
          watchdog_(ex_) {}
    ~H2Conn() override {
        if (session_) nghttp2_session_del(session_);
    }

    void start() {
        auto self = shared_from_this();
        asio::post(ex_, [self] {
            self->thread_.assert_here();
            if (!self->open_session()) {
                self->close();
                self->ctx_.registry->remove(self.get());
                return;
            }
            asio::co_spawn(self->ex_, [self]() { return self->read_loop(); }, asio::detached);
        });
    }
    void on_stop() override {
        asio::post(ex_, [self = shared_from_this()] {
            self->thread_.assert_here();
            if (self->stopping_ || !self->session_) return;
            self->stopping_ = true;
            nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                                  nullptr, 0);
            self->flush();
        });
    }
    void cut() override {
        asio::post(ex_, [self = shared_from_this()] {
            self->thread_.assert_here();
            self->close();
        });
    }

    // The body of one stream.
    class Body final : public BodySource {
    public:
        // The stream is held weakly: it holds this source in its request.
        Body(std::weak_ptr<H2Conn> conn, std::weak_ptr<H2Stream> s) : conn_(std::move(conn)), s_(std::move(s)) {}
        void read_all(std::uint64_t limit, std::function<void(BodyResult)> done) override {
            read(limit, std::move(done), false);
        }
        void read_some(std::uint64_t limit, std::function<void(BodyResult)> done) override {
            read(limit, std::move(done), true);
        }

    private:
        void read(std::uint64_t limit, std::function<void(BodyResult)> done, bool piece) {
            auto c = conn_.lock();
            if (!c) {
                done(tl::unexpected(BodyFailure::Broken));
                return;
            }
            asio::post(c->ex_, [c, w = s_, limit, done = std::move(done), piece]() mutable {
                c->thread_.assert_here();
                auto s = w.lock();
                if (!s) {
                    done(tl::unexpected(BodyFailure::Broken));
                    return;
                }
                if (piece)
                    c->want_piece(s, limit, std::move(done));
                else
                    c->want_body(s, limit, std::move(done));
            });
        }

        std::weak_ptr<H2Conn> conn_;
        std::weak_ptr<H2Stream> s_;
    };

private:
    void close() {
        closed_ = true;
        std::visit([](auto& s) { close_transport(s); }, stream_);
    }

    template <class State>
    void move_state(State& state, State to) {
        thread_.assert_here();
        assert(may_move(state, to) && "HTTP/2 stream state: transition not allowed");
        state = to;
    }
    void move_inbound(H2Stream& s, Inbound to) { move_state(s.inbound, to); }
    void move_body(H2Stream& s, BodyRead to) { move_state(s.body_read, to); }
    void move_answer(H2Stream& s, Answer to) { move_state(s.answer, to); }
    void move_piece(H2Stream& s, FilePiece to) { move_state(s.piece, to); }
    // An answer's body ends being sent, whichever of its ends (the last byte, a reset, the
    // stream's close) comes first.
    void end_sending(H2Stream& s) {
        if (s.answer == Answer::Sending) move_answer(s, Answer::Sent);
    }

    // Lets go of what a stream holds that its handler no longer needs.
    void release(H2Stream& s) {
        s.body = std::string();
        s.out = std::string();
        s.keep.reset();
        s.out_at = 0;
        s.file.reset();
        s.check.reset();
        s.file_left = 0;
        s.held.reset();
        if (s.answer == Answer::Held) move_answer(s, Answer::None);
        end_sending(s);
    }

    // The watchdog. With no stream open the peer has limits.idle to send something; a
    // stream's head must come whole within limits.head; a body being read must keep to the
    // least rate; an answer being sent, and the connection's own
    // writing, must move within limits.stall. While handlers work there is no limit.
    // A watchdog set to wake sooner is left so: on_watchdog looks at every limit again when
    // it wakes, so the timer is not set anew for every record read.
    void arm() {
        const Limits& l = ctx_.limits;
        std::optional<Clock::time_point> until;
        auto sooner = [&until](Clock::time_point t) {
            if (!until || t < *until) until = t;
        };
        if (streams_.empty() && !idle_ended_) sooner(idle_until_);
        if (writing_) sooner(write_began_ + l.stall);
        for (const auto& [id, s] : streams_) {
            if (s->answer == Answer::Lingering) sooner(linger_end(*s));
            if (s->inbound == Inbound::Head) sooner(s->begun + l.head);
            if (s->want_done || s->answer == Answer::Held)
                sooner(body_deadline(l, s->read_began, s->read_received, s->last_data));
            if (s->answer == Answer::Sending) sooner(s->progress + l.stall);
        }
        if (!until) {
            armed_ = false;
            watchdog_.cancel();
            return;
        }
        if (armed_ && watchdog_.expiry() <= *until) return;
        armed_ = true;
        watchdog_.expires_at(*until);
        watchdog_.async_wait([w = weak_from_this()](const error_code& ec) {
            if (ec) return;
            auto s = w.lock();
            if (!s) return;
            s->thread_.assert_here();
            s->armed_ = false;
            s->on_watchdog();
        });
    }

    // Ends what is late: the connection when it is idle (with a GOAWAY) or its writing
    // stalls, else each stream whose body or answer does not move (its buffers go when
    // nghttp2 closes it), and each whose lingering is over.
    void on_watchdog() {
        if (closed_) return;
        const Limits& l = ctx_.limits;
        const auto now = Clock::now();
        if (writing_ && now >= write_began_ + l.stall) {
            close();
            return;
        }
        if (streams_.empty() && !idle_ended_ && now >= idle_until_) {
            // The connection ends once the GOAWAY is written (flush closes it); a peer that
            // takes none of it is held to the write's stall limit.
            idle_ended_ = true;
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            flush();
            arm();
            return;
        }
        // A head that does not come whole in time leaves nghttp2 waiting in the middle of a
        // header block: nothing short of the connection ends it.
        for (const auto& [id, s] : streams_)
            if (s->inbound == Inbound::Head && now >= s->begun + l.head) {
                close();
                return;
            }
        for (const auto& [id, s] : streams_) {
            if (s->answer == Answer::Lingering && now >= linger_end(*s)) {
                end_linger(*s);
                continue;
            }
            bool late = ((s->want_done || s->answer == Answer::Held) &&
                         now >= body_deadline(l, s->read_began, s->read_received, s->last_data)) ||
                        (s->answer == Answer::Sending && now >= s->progress + l.stall);
            if (late) {
                end_sending(*s);
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            }
        }
        flush();
        arm();
    }

    // The connection's window follows the bodies being read: the streams not yet read share
    // kConnectionWindow, and each body being read adds its own window.
    // Called inside nghttp2's callbacks too: the connection's window is set at the next flush.
    void set_reading(H2Stream& s, bool reading) {
        if (s.reading == reading) return;
        s.reading = reading;
        reading_ += reading ? 1 : -1;
        window_changed_ = true;
    }
    void apply_window() {
        if (!window_changed_) return;
        window_changed_ = false;
        auto want = std::min<std::int64_t>(kConnectionWindow + std::int64_t{reading_} * kStreamWindow,
                                           kConnectionWindowMost);
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(want));
    }

    bool open_session() {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Conn::on_frame_send);
        // The window is given back only as the handler takes the body in, so a stream whose
        // body nobody reads holds at most its window of bytes here.
        nghttp2_option* options = nullptr;
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(cbs);
            return false;
        }
        nghttp2_option_set_no_auto_window_update(options, 1);
        int rv = nghttp2_session_server_new2(&session_, cbs, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        std::array<nghttp2_settings_entry, 3> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kUnreadWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)},
        }};
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        flush();
        return true;
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        thread_.assert_here();
        std::array<std::uint8_t, 65536> buf{};
        // A connection with no stream open is idle from its start or its last stream's end:
        // pings, settings and window updates open no stream and do not keep it.
        idle_until_ = Clock::now() + ctx_.limits.idle;
        arm();
        while (!closed_) {
            auto [ec, n] = co_await std::visit(
                [&buf](auto& s) { return s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)); },
                stream_);
            if (ec) break;
            auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
            start_pending();
            if (rv < 0) break;
            flush();
            arm();
        }
        close();
        watchdog_.cancel();
        // Every stream's buffers go with the connection, whatever its handler still does.
        auto open = std::move(streams_);
        streams_.clear();
        for (auto& [id, s] : open) {
            end_stream(*s);
            give_room(*s);
            release(*s);
        }
        pending_.clear();
        ctx_.registry->remove(this);
    }

    // The size of a stream's next piece of its file.
    static std::size_t piece_size(const H2Stream& s) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(s.file_left, s.part ? kPartPiece : kFileRead));
    }
    // A stream's piece is sent or the stream ended: its room goes back to the connection.
    void give_room(H2Stream& s) {
        room_used_ -= s.room;
        s.room = 0;
    }
    // Streams whose next piece waited for room go on, as far as the room lets them.
    void resume_waiting() {
        while (!waiting_.empty()) {
            auto s = stream_of(waiting_.front());
            if (s && s->piece == FilePiece::Waiting && room_used_ + piece_size(*s) > kAnswerRoom) break;
            waiting_.pop_front();
            if (!s || s->piece != FilePiece::Waiting) continue;
            move_piece(*s, FilePiece::None);
            nghttp2_session_resume_data(session_, s->id);
        }
    }

    // Sends what nghttp2 has to send; ends the connection when it has nothing left to do.
    void flush() {
        if (closed_ || writing_) return;
        apply_window();
        resume_waiting();
        out_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close();
                return;
            }
            if (n == 0) break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out_.size() >= kWriteBatch) break;
        }
        if (out_.empty()) {
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
            return;
        }
        writing_ = true;
        write_began_ = Clock::now();
        auto written = [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->thread_.assert_here();
            self->writing_ = false;
            if (ec) {
                self->close();
                return;
            }
            self->flush();
            self->arm();
        };
        std::visit([&](auto& s) { asio::async_write(s, asio::buffer(out_), written); }, stream_);
    }

    // A stream ends: a read still waiting learns the body is broken.
    void end_stream(H2Stream& s) {
        s.closed = true;
        set_reading(s, false);
        if (s.want_done) {
            auto done = std::move(s.want_done);
            s.want_done = nullptr;
            move_body(s, BodyRead::Taken);
            done(tl::unexpected(BodyFailure::Broken));
        }
    }

    // Refuses a body that is, or was declared, larger than the limit; true when it did.
    bool refuse_too_large(H2Stream& s, std::uint64_t limit, std::function<void(BodyResult)>& done) {
        if (!(s.declared && *s.declared > limit) && s.received <= limit) return false;
        move_body(s, BodyRead::Taken);
        s.body.clear();
        done(tl::unexpected(BodyFailure::TooLarge));
        return true;
    }

    void want_body(const std::shared_ptr<H2Stream>& s, std::uint64_t limit, std::function<void(BodyResult)> done) {
        // From now on the body is taken in as it comes.
        give_back(*s);
        flush();
        if (s->body_read != BodyRead::Unread) {
            done(tl::unexpected(BodyFailure::Broken));
            return;
        }
        if (refuse_too_large(*s, limit, done)) return;
        if (s->inbound == Inbound::Ended) {
            move_body(*s, BodyRead::Taken);
            done(std::move(s->body));
            return;
        }
        if (s->closed) {
            move_body(*s, BodyRead::Taken);
            done(tl::unexpected(BodyFailure::Broken));
            return;
        }
        // A declared length (within the limit, checked above) is made room for at once: a
        // growing buffer would hold up to three times a large body while it is copied over.
        if (s->declared && s->body.capacity() < *s->declared) s->body.reserve(*s->declared);
        move_body(*s, BodyRead::Waiting);
        s->want_limit = limit;
        s->want_done = std::move(done);
        s->read_began = s->last_data = Clock::now();
        s->read_received = 0;
        set_reading(*s, true);
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s->id, kStreamWindow);
        flush();
        arm();
    }

    // The next piece of a body read piecewise. What came while the handler worked on the last
    // piece waits here unconsumed, so the peer is held to the stream's window; what it sends
    // while a piece is waited for is given back as it comes. The least rate is the peer's
    // over the time it was waited for: the handler's own time is left out of it.
    void want_piece(const std::shared_ptr<H2Stream>& s, std::uint64_t limit, std::function<void(BodyResult)> done) {
        if (s->body_read == BodyRead::Taken || s->want_done) {
            done(tl::unexpected(BodyFailure::Broken));
            return;
        }
        const auto now = Clock::now();
        if (s->body_read == BodyRead::Unread) {
            if (refuse_too_large(*s, limit, done)) return;
            move_body(*s, BodyRead::Pieces);
            s->read_began = now;
            s->read_received = 0;
            set_reading(*s, true);
            nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s->id, kStreamWindow);
        } else {
            s->read_began += now - s->piece_given;
        }
        s->last_data = now;
        give_back(*s);
        s->want_limit = limit;
        s->want_done = std::move(done);
        settle_body(*s);
        if (!s->want_done) return;
        if (s->closed) {
            end_stream(*s);
            return;
        }
        flush();
        arm();
    }

    // When a lingering stream is reset: once it took its share of the connection's lingering
    // bytes (but not before kLingerLeast), else at kLingerMost.
    Clock::time_point linger_end(const H2Stream& s) const {
        bool full = lingered_ >= kLingerBytes;
        return s.linger_began + (full ? kLingerLeast : kLingerMost);
    }
    // What a lingering stream sent is dropped; the connection's window is given back for it
    // at once, the stream's only within the connection's lingering bytes, so that a peer
    // sending on is held to its window until the reset.
    void take_lingering(H2Stream& s, std::size_t len) {
        auto take = std::min<std::uint64_t>(len, kLingerBytes - std::min(lingered_, kLingerBytes));
        lingered_ += take;
        s.lingered += take;
        s.unconsumed = 0;
        if (take > 0) nghttp2_session_consume_stream(session_, s.id, static_cast<std::size_t>(take));
        nghttp2_session_consume_connection(session_, len);
        if (lingered_ >= kLingerBytes) arm();
    }
    void end_linger(H2Stream& s) {
        move_answer(s, Answer::Sent);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    }

    // Opens the peer's window again by what the stream holds unread.
    void give_back(H2Stream& s) {
        if (s.unconsumed == 0) return;
        if (s.closed)
            nghttp2_session_consume_connection(session_, s.unconsumed);
        else
            nghttp2_session_consume(session_, s.id, s.unconsumed);
        s.unconsumed = 0;
    }

    // Gives a waiting read what it waits for, when that has come.
    void settle_body(H2Stream& s) {
        if (!s.want_done) return;
        if (s.received > *s.want_limit) {
            auto done = std::move(s.want_done);
            s.want_done = nullptr;
            move_body(s, BodyRead::Taken);
            s.body = std::string();
            set_reading(s, false);
            done(tl::unexpected(BodyFailure::TooLarge));
        } else if (s.body_read == BodyRead::Pieces && (s.inbound == Inbound::Ended || s.body.size() >= kBodyPiece)) {
            auto done = std::move(s.want_done);
            s.want_done = nullptr;
            s.piece_given = Clock::now();
            std::string piece = std::exchange(s.body, std::string());
            if (piece.empty()) {  // the end
                move_body(s, BodyRead::Taken);
                set_reading(s, false);
            }
            done(std::move(piece));
        } else if (s.inbound == Inbound::Ended) {
            auto done = std::move(s.want_done);
            s.want_done = nullptr;
            move_body(s, BodyRead::Taken);
            set_reading(s, false);
            done(std::move(s.body));
        }
    }

    // The head came whole; `end`: with the END_STREAM that says no body follows.
    void dispatch(const std::shared_ptr<H2Stream>& s, bool end) {
        move_inbound(*s, end ? Inbound::Ended : Inbound::Body);
        auto& req = s->req;
        if (!find_header(req.headers, "host")) {
            // ":authority" stands for the host header in HTTP/2.
            for (auto& [k, v] : authority_)
                if (k == s->id) req.headers.emplace_back("host", v);
        }
        authority_.erase(s->id);
        // HTTP/2 may split the cookie header into crumbs; handlers read it as one.
        std::string cookie;
        std::size_t crumbs = 0;
        for (const auto& [k, v] : req.headers)
            if (k == "cookie") cookie += (crumbs++ ? "; " : "") + v;
        if (crumbs > 1) set_header(req.headers, "cookie", std::move(cookie));
        if (auto cl = find_header(req.headers, "content-length")) {
            std::uint64_t v = 0;
            bool ok = !cl->empty() && cl->size() <= 19;
            for (char c : *cl) {
                ok = ok && c >= '0' && c <= '9';
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (ok) s->declared = v;
        }
        if (!end) req.body = std::make_shared<Body>(weak_from_this(), std::weak_ptr<H2Stream>(s));
        pending_.push_back(s);
    }

    // Runs the handlers of the requests the last bytes read completed, outside nghttp2's
    // callbacks. A handler that answers at once (a ping) is answered without a post.
    void start_pending() {
        if (pending_.empty()) return;
        auto batch = std::move(pending_);
        pending_.clear();
        auto self = shared_from_this();
        const H2Conn* outer = tl_starting;
        tl_starting = this;
        {
            // The streams this read began go to the pool a few to a job.
            GatheredBlocking gathered(ctx_.runtime);
            for (auto& s : batch) {
                if (s->head_too_large) {
                    submit(s, Prepared{Response::text(431, "the request's header is too large"), nullptr, 0});
                    continue;
                }
                run_handler(ctx_, s->req, [self, s](Prepared p) {
                    if (tl_starting == self.get()) {
                        self->submit(s, std::move(p));
                        return;
                    }
                    self->answer_later(s, std::move(p));
                });
            }
        }
        tl_starting = outer;
    }

    // An answer made on another thread. Answers made while the connection's thread has not yet
    // taken the ones before go with them: one post and one write for many streams.
    void answer_later(const std::shared_ptr<H2Stream>& s, Prepared p) {
        bool first = false;
        {
            std::lock_guard lock(answers_mutex_);
            first = answers_.empty();
            answers_.emplace_back(s, std::move(p));
        }
        if (first) asio::post(ex_, [self = shared_from_this()] { self->respond(); });
    }

    void respond() {
        thread_.assert_here();
        std::vector<std::pair<std::shared_ptr<H2Stream>, Prepared>> ready;
        {
            std::lock_guard lock(answers_mutex_);
            ready.swap(answers_);
        }
        for (auto& [s, p] : ready) submit(s, std::move(p));
        flush();
        arm();
    }

    // Hands an answer to nghttp2; the caller flushes.
    void submit(const std::shared_ptr<H2Stream>& s, Prepared p) {
        s->req.body.reset();
        if (s->closed || closed_ || s->answer != Answer::None) return;
        if (s->inbound != Inbound::Ended) count_early();
        if (s->inbound != Inbound::Ended && s->declared && *s->declared >= s->received &&
            *s->declared - s->received <= kDrainAfterAnswer) {
            // The rest is dropped as it comes, under the same limits as a body being read.
            move_body(*s, BodyRead::Taken);
            s->body = std::string();
            s->held = std::move(p);
            move_answer(*s, Answer::Held);
            s->read_began = s->last_data = Clock::now();
            s->read_received = 0;
            give_back(*s);
            auto room = std::max<std::uint64_t>(*s->declared - s->received + 1, kUnreadWindow);
            nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s->id, static_cast<std::int32_t>(room));
            return;
        }
        answer(s, std::move(p));
    }

    // One more stream answered before its body came whole: a connection that keeps asking so
    // takes no new stream and ends once those open are done.
    void count_early() {
        const auto now = Clock::now();
        const double refill = std::chrono::duration<double>(now - early_at_).count() * kEarlyRate;
        early_tokens_ = std::min(kEarlyBurst, early_tokens_ + refill);
        early_at_ = now;
        early_tokens_ -= 1;
        if (early_tokens_ >= 0 || stopping_) return;
        stopping_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    }

    void answer(const std::shared_ptr<H2Stream>& s, Prepared p) {
        give_back(*s);
        const Response& r = p.response;
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(r.status));
        for (const auto& [name, value] : r.headers) {
            std::string lower(name);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.empty() || connection_header(lower) || lower.front() == ':' || lower == "date") continue;
            fields.emplace_back(std::move(lower), value);
        }
        // Every answer carries the time it was made, as a server with a clock must send: the
        // machine's own clock, as the peer reads it, not the store's Clock; it is no data of ours.
        fields.emplace_back("date", http_date(std::chrono::system_clock::now()));
        bool bodiless = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
        std::uint64_t length = p.file ? p.file_size : r.body.size();
        if (!bodiless) fields.emplace_back("content-length", std::to_string(length));
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        bool send_body = !bodiless && s->req.method != "HEAD" && length > 0;
        if (send_body) {
            s->out = std::move(p.response.body);
            s->keep = std::move(p.response.keep);
            s->file = std::move(p.file);
            s->file_left = s->file ? length : 0;
            s->file_offset = p.file_offset;
            s->part = p.part;
            s->check = std::move(p.check);
            move_answer(*s, Answer::Sending);
            s->progress = Clock::now();
            nghttp2_data_provider provider{};
            provider.source.ptr = s.get();
            provider.read_callback = &H2Conn::read_answer;
            nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &provider);
        } else {
            move_answer(*s, Answer::Sent);
            nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), nullptr);
        }
    }

    // Gives nghttp2 the next piece of an answer's body: at most kFilePiece bytes of a whole
    // file, as much as nghttp2 takes of a part of one.
    static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto* s = static_cast<H2Stream*>(source->ptr);
        auto* self = static_cast<H2Conn*>(user);
        if (s->out_at < s->out.size()) {
            std::size_t n = std::min(length, s->out.size() - s->out_at);
            if (s->file && !s->part) n = std::min(n, kFilePiece);
            std::memcpy(buf, s->out.data() + s->out_at, n);
            s->out_at += n;
            s->progress = Clock::now();
            if (s->out_at == s->out.size()) {
                // What was sent is let go of at once, not when the stream ends.
                s->out = std::string();
                s->keep.reset();
                s->out_at = 0;
                self->give_room(*s);
                if (s->file_left == 0) {
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                    self->end_sending(*s);
                }
            }
            return static_cast<ssize_t>(n);
        }
        if (s->file_left == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            self->end_sending(*s);
            return 0;
        }
        if (s->piece == FilePiece::None) {
            auto n = piece_size(*s);
            if (self->room_used_ > 0 && self->room_used_ + n > kAnswerRoom) {
                self->waiting_.push_back(s->id);
                self->move_piece(*s, FilePiece::Waiting);
                return NGHTTP2_ERR_DEFERRED;
            }
            self->room_used_ += n;
            s->room = n;
            self->move_piece(*s, FilePiece::Reading);
            auto keep = self->streams_.at(s->id);
            read_piece(self->ctx_.runtime, s->file, s->file_offset, n, s->check,
                       [conn = self->shared_from_this(), keep, n](std::optional<std::string> piece) {
                           asio::post(conn->ex_, [conn, keep, n, piece = std::move(piece)]() mutable {
                               conn->thread_.assert_here();
                               conn->move_piece(*keep, FilePiece::None);
                               if (keep->closed || conn->closed_) return;
                               if (!piece) {
                                   nghttp2_submit_rst_stream(conn->session_, NGHTTP2_FLAG_NONE, keep->id,
                                                             NGHTTP2_INTERNAL_ERROR);
                               } else {
                                   keep->out = std::move(*piece);
                                   keep->out_at = 0;
                                   keep->file_left -= n;
                                   keep->file_offset += n;
                                   nghttp2_session_resume_data(conn->session_, keep->id);
                               }
                               conn->flush();
                           });
                       });
        }
        return NGHTTP2_ERR_DEFERRED;
    }

    std::shared_ptr<H2Stream> stream_of(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Conn*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto s = std::make_shared<H2Stream>();
        s->id = frame->hd.stream_id;
        s->begun = Clock::now();
        s->req.http_version = 20;
        s->req.tls = self->ctx_.tls;
        s->req.peer = self->ctx_.peer;
        s->req.local = self->ctx_.local;
        self->streams_[s->id] = s;
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* self = static_cast<H2Conn*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto s = self->stream_of(frame->hd.stream_id);
        // Trailers come once the handler has the request, perhaps on another thread: not
        // added to its headers under it.
        if (!s || s->inbound != Inbound::Head) return 0;
        // Past the limit the rest is dropped as it is decoded and the request answered 431; its
        // pseudo-headers came first, so the answer knows its method.
        s->header_bytes += namelen + valuelen + 32;
        if (s->header_bytes > kHeaderLimit) s->head_too_large = true;
        if (s->head_too_large) {
            s->req.headers.clear();
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method")
            s->req.method = std::move(v);
        else if (n == ":path")
            s->req.target = std::move(v);
        else if (n == ":authority")
            self->authority_.emplace_back(s->id, std::move(v));
        else if (!n.empty() && n.front() != ':')
            s->req.headers.emplace_back(std::string(n), std::move(v));
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Conn*>(user);
        auto s = self->stream_of(frame->hd.stream_id);
        if (!s) return 0;
        bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->dispatch(s, end);
        } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end) {  // or trailers
            self->move_inbound(*s, Inbound::Ended);
            self->settle_body(*s);
            if (s->answer == Answer::Held) {
                auto p = std::move(*s->held);
                s->held.reset();
                self->answer(s, std::move(p));
            }
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto* self = static_cast<H2Conn*>(user);
        auto s = self->stream_of(id);
        if (!s) return 0;
        s->received += len;
        s->unconsumed += len;
        if (s->want_done || s->answer == Answer::Held || s->body_read == BodyRead::Pieces) {
            s->read_received += len;
            s->last_data = Clock::now();
        }
        if (s->answer == Answer::Lingering) {
            self->take_lingering(*s, len);
            return 0;
        }
        const bool dropped = s->body_read == BodyRead::Taken || answered(*s);
        if (s->want_done || dropped) self->give_back(*s);
        // What comes after the answer, or after the body was refused, is dropped.
        if (!dropped) s->body.append(reinterpret_cast<const char*>(data), len);
        self->settle_body(*s);
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Conn*>(user);
        bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!end || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) return 0;
        auto s = self->stream_of(frame->hd.stream_id);
        if (!s || s->inbound == Inbound::Ended) return 0;
        // Answered while much of the body is still to come: the peer is asked to stop sending
        // it by a reset without error, a while after the answer.
        self->move_answer(*s, Answer::Lingering);
        s->linger_began = Clock::now();
        self->give_back(*s);
        self->set_reading(*s, false);
        nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, s->id, kLingerWindow);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto* self = static_cast<H2Conn*>(user);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return 0;
        auto s = it->second;
        self->streams_.erase(it);
        if (self->streams_.empty()) self->idle_until_ = Clock::now() + self->ctx_.limits.idle;
        self->authority_.erase(id);
        self->lingered_ -= s->lingered;
        if (s->answer == Answer::Lingering) self->move_answer(*s, Answer::Sent);
        self->end_stream(*s);
        self->give_back(*s);
        self->give_room(*s);
        self->release(*s);
        return 0;
    }

    asio::any_io_executor ex_;
    H2Transport stream_;
    std::shared_ptr<asio::ssl::context> tls_;
    ConnContext ctx_;
    asio::steady_timer watchdog_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    struct Authorities : std::vector<std::pair<std::int32_t, std::string>> {
        void erase(std::int32_t id) {
            std::erase_if(*this, [id](const auto& kv) { return kv.first == id; });
        }
    } authority_;
    std::vector<std::shared_ptr<H2Stream>> pending_;  // requests whose handlers are to start
    std::mutex answers_mutex_;  // the answers made elsewhere, not yet taken by this thread
    std::vector<std::pair<std::shared_ptr<H2Stream>, Prepared>> answers_;
    // The connection starting handlers on this thread: an answer given within is submitted
    // at once.
    static thread_local const H2Conn* tl_starting;
    std::string out_;
    Clock::time_point write_began_;
    int reading_ = 0;  // streams whose handler waits for the rest of the body or reads it in pieces
    std::size_t room_used_ = 0;       // of kAnswerRoom
    std::deque<std::int32_t> waiting_;  // streams whose next piece waits for room
    bool window_changed_ = false;
    bool armed_ = false;           // the watchdog waits
    Clock::time_point idle_until_;  // when a connection with no stream open is ended
    std::uint64_t lingered_ = 0;   // of kLingerBytes, taken by the streams lingering
    bool idle_ended_ = false;      // the GOAWAY of an idle connection is given
    bool writing_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    double early_tokens_ = kEarlyBurst;  // of the answers before a body came whole
    Clock::time_point early_at_ = Clock::now();
    OwnThread thread_;
};

thread_local const H2Conn* H2Conn::tl_starting = nullptr;

}  // namespace

void start_h2(TlsStream stream, std::shared_ptr<asio::ssl::context> tls, ConnContext ctx) {
    auto registry = ctx.registry;
    auto c = std::make_shared<H2Conn>(std::move(stream), std::move(tls), std::move(ctx));
    registry->add(c);
    c->start();
}

void start_h2(MemoryStream stream, ConnContext ctx) {
    auto registry = ctx.registry;
    auto c = std::make_shared<H2Conn>(std::move(stream), nullptr, std::move(ctx));
    registry->add(c);
    c->start();
}

}  // namespace ostrel::http::detail
