// What both protocol drivers share: running the handler for a request and reading an
// answer's file in pieces on the blocking pool.

#include <boost/asio/post.hpp>

#include <algorithm>

#include "base/log.h"
#include "serve/http/conn.h"

namespace ostrel::http::detail {

std::string endpoint_text(const tcp::endpoint& e) {
    auto a = e.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
    return a.to_string() + ":" + std::to_string(e.port());
}

std::chrono::steady_clock::time_point body_deadline(const Limits& limits, std::chrono::steady_clock::time_point began,
                                                   std::uint64_t received, std::chrono::steady_clock::time_point last) {
    if (limits.body_rate == 0) return last + limits.stall;
    // What the bytes so far have earned at the least rate (capped where it cannot overflow).
    auto earned = std::chrono::milliseconds(std::min<std::uint64_t>(received, std::uint64_t{1} << 40) * 1000 /
                                            limits.body_rate);
    return std::min(last + limits.stall, began + limits.stall + earned);
}

namespace {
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

void run_handler(const ConnContext& ctx, Request& req, std::function<void(Prepared)> done) {
    // Two credentials leave open which one is meant, and two layers might each take another.
    if (std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) { return h.first == "authorization"; }) > 1) {
        done(Prepared{Response::text(400, "the request carries more than one Authorization header"), nullptr, 0});
        return;
    }
    // HEAD is answered as the GET of the same target would be; the drivers then send its head
    // without the body. The request reads HEAD again before the answer goes out.
    const bool head = req.method == "HEAD";
    req.head = head;
    if (head) req.method = "GET";
    auto finish = [rt = ctx.runtime, done, head, &req](Response r) {
        if (head) req.method = "HEAD";
        if (r.file_part) {
            auto part = std::move(*r.file_part);
            r.file_part.reset();
            done(Prepared{std::move(r), std::move(part.file), part.length, part.offset, true, std::move(part.check)});
            return;
        }
        if (!r.file) {
            done(Prepared{std::move(r), nullptr, 0});
            return;
        }
        rt->post_blocking([r = std::move(r), done]() mutable {
            auto f = platform::File::open_read(*r.file);
            auto size = f ? f->size() : platform::IoResult<std::uint64_t>(tl::unexpected(f.error()));
            if (!size) {
                log_target("ostrel_store::serve")->error("the answer's file {} could not be opened: {}", *r.file,
                                           size.error().message());
                done(Prepared{Response::text(500, "the file could not be opened"), nullptr, 0});
                return;
            }
            auto file = std::make_shared<const platform::File>(std::move(*f));
            done(Prepared{std::move(r), std::move(file), *size});
        });
    };
    Task<Response> task;
    try {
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

void read_piece(Executor* runtime, std::shared_ptr<const platform::File> file, std::uint64_t offset, std::size_t n,
                std::shared_ptr<PieceCheck> check, std::function<void(std::optional<std::string>)> done) {
    runtime->post_blocking([file = std::move(file), offset, n, check = std::move(check), done = std::move(done)] {
        std::string piece(n, '\0');
        auto r = file->read_at(offset, piece.data(), n);
        if (!r || (check && !check->take(piece))) {
            done(std::nullopt);
            return;
        }
        done(std::optional<std::string>(std::move(piece)));
    });
}

void close_transport(tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
}
void close_transport(TlsStream& s) { close_transport(s.next_layer()); }
void close_transport(MemoryStream& s) { s.close(); }

void shut_sending(tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
}
// Under TLS the TCP connection's sending side: what was written has gone out whole.
void shut_sending(TlsStream& s) { shut_sending(s.next_layer()); }
// A memory stream has no half close; the peer that reads it has sent all it will.
void shut_sending(MemoryStream&) {}

void cancel_reads(tcp::socket& s) {
    boost::system::error_code ec;
    s.cancel(ec);
}
void cancel_reads(TlsStream& s) { cancel_reads(s.next_layer()); }
void cancel_reads(MemoryStream& s) { s.close(); }

}  // namespace ostrel::http::detail
