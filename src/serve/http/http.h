#pragma once
// The one request/answer interface of the store's two listeners, served alike over HTTP/1.1
// and HTTP/2, over TLS or plain. Routers, middleware and handlers see only this: nothing of
// which protocol carried a request. The body is read when the handler asks for it, so that
// admission checks run before a pack's bytes are taken in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/files.h"
#include "serve/http/task.h"

namespace ostrel::http {

// Header names are kept in lower case, as HTTP/2 writes them.
using Headers = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] std::optional<std::string_view> find_header(const Headers& h, std::string_view name);
// Replaces every header of that name with one of the given value.
void set_header(Headers& h, std::string_view name, std::string value);
void remove_header(Headers& h, std::string_view name);

enum class BodyFailure {
    TooLarge,  // more than the body limit was sent
    Broken,    // the peer went away or the stream failed mid-body
};
using BodyResult = tl::expected<std::string, BodyFailure>;

// The not yet read body of a request, given by the protocol driver.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the rest of the body, refusing it when more than `limit` bytes come; calls `done`
    // exactly once, on any thread.
    virtual void read_all(std::uint64_t limit, std::function<void(BodyResult)> done) = 0;
    // Reads the next piece of the body (kBodyPiece or more, the last one shorter), refusing
    // it once more than `limit` bytes came in all; an empty text once the whole body was
    // given. `done` is called exactly once, on any thread. Not to be mixed with read_all.
    // A source that cannot read in pieces gives the whole body as its one piece.
    virtual void read_some(std::uint64_t limit, std::function<void(BodyResult)> done);

private:
    bool whole_given_ = false;
};

// The least a piece of a body read piecewise holds, but for its last one.
inline constexpr std::size_t kBodyPiece = 256 * 1024;

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as sent
    Headers headers;
    int http_version = 11;     // 10, 11 or 20
    bool tls = false;
    std::string peer;          // "ip:port" of the other end
    std::string local;         // "ip:port" this listener is bound to
    std::shared_ptr<BodySource> body;  // null when the request has no body
    // The most that read_body() takes; a layer of the listener lowers it.
    std::uint64_t body_limit = UINT64_MAX;
    // Set by a layer that counts bodies by sender: the handler calls it once the credential in
    // the headers says whose body this is (an account's folder), before reading the body; it
    // raises body_limit to what such a sender may send and counts the body as theirs.
    std::function<void(std::string_view who)> body_owner_known;
    // Asked as HEAD: the handler sees "GET", and the answer goes out without its body.
    bool head = false;

    // The path without its query; "/" when the target has none.
    [[nodiscard]] std::string_view path() const;
    // The query without its "?", empty when there is none.
    [[nodiscard]] std::string_view query() const;
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // Reads the whole body within body_limit; an empty text when there is none. Both reads
    // go on where they were awaited: on the blocking pool when awaited there.
    [[nodiscard]] Task<BodyResult> read_body();
    // Reads the body's next piece within body_limit (see BodySource::read_some); an empty text
    // at its end, and at once when there is none.
    [[nodiscard]] Task<BodyResult> read_body_piece();
};

// A check of a file part's bytes made as they are read to be sent, so that they are read once.
// `take` is given each piece in order, on the blocking pool; when it answers false the read
// fails and that piece is not sent: the peer sees the answer cut short (the connection closed
// under HTTP/1.1, the stream reset under HTTP/2), never the whole of it. A check that can
// only judge once it has seen everything therefore judges before the last piece goes out.
class PieceCheck {
public:
    virtual ~PieceCheck() = default;
    [[nodiscard]] virtual bool take(std::string_view piece) = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is this file, sent in pieces, instead of `body`.
    std::optional<std::string> file;
    // When set, the body is this part of a file already open (a chunk inside its pack), sent
    // in pieces as the peer takes them, instead of `body`.
    struct FilePart {
        std::shared_ptr<const platform::File> file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        // When set, sees every piece read, in order, before it is sent.
        std::shared_ptr<PieceCheck> check = nullptr;
    };
    std::optional<FilePart> file_part;
    // Kept by the listener for as long as it holds `body`, let go once the body was sent or
    // the answer dropped: what a handler ties to the life of its bytes (a share of a budget).
    std::shared_ptr<const void> keep;
    // A layer wrote this answer's log record already; the request trace writes none again.
    bool logged = false;
    // A refusal's log record, left for the layer that knows whom it refused to write at a
    // bounded pace: its level (spdlog's), its kind and its line.
    struct Refusal {
        int level = 0;
        std::string kind;
        std::string line;
    };
    std::optional<Refusal> refusal;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    static Response text(int status, std::string body,
                         std::string content_type = "text/plain; charset=utf-8");
    static Response json(int status, std::string body);
    static Response empty(int status);
};

using Handler = std::function<Task<Response>(Request&)>;
// A layer around a handler: given the request and the rest of the chain.
using Layer = std::function<Task<Response>(Request&, const Handler& next)>;
[[nodiscard]] Handler wrap(Layer layer, Handler next);

// The reason phrase of a status ("Insufficient Storage" for 507), empty when unknown.
[[nodiscard]] std::string_view reason_phrase(int status);

// An instant as the Date header writes it: "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
[[nodiscard]] std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace ostrel::http
